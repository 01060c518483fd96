#!/bin/sh
# windows_dlls_test.sh OBJDUMP PROGRAM...: each Windows program needs no DLL
# beyond the system's own (it is linked statically).
set -eu
objdump=$1
shift
status=0
for program in "$@"; do
  for dll in $("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    case $(printf '%s' "$dll" | tr 'A-Z' 'a-z') in
      kernel32.dll | advapi32.dll | shell32.dll | user32.dll | msvcrt.dll | ws2_32.dll) ;;
      *) echo "$program needs $dll"; status=1 ;;
    esac
  done
done
[ $status = 0 ] && echo "system DLLs only"
exit $status
