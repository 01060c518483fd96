// Temporaries on Windows: created beside the output, put in its place,
// read back and removed.
#include "io/platform.h"
#include "io/platform_shared.h"
#include "io/windows/internal.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace coff2qz::platform {

// std::random_device is cheap here (rand_s).
bool shared::systemRandom(void*, std::size_t) { return false; }

CreateOutcome createTemporary(const OutputEntry& entry, bool, Temporary& temporary) {
  temporary = Temporary();
  {
    const std::lock_guard<std::mutex> held(cleanupLock);
    if (cleanupArmed)
      return CreateOutcome::failed;
  }
  if (!stillTheDirectory(entry))
    return CreateOutcome::failed;
  std::size_t nameBytes = shared::kLongestName;
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string candidate =
        shared::temporaryName(entry.name, GetCurrentProcessId(), nameBytes);
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD createError = 0;
    {
      const std::lock_guard<std::mutex> held(cleanupLock);
      // No one else may open it while it is written (it shares deletion
      // alone); it gets the replaced file's ACL from carryOverAttributes, a
      // new file keeps what its directory gives it. DELETE: it is renamed
      // and removed by this handle. Reading: a copy for readTemporary.
      handle = CreateFileW(pathIn(entry, candidate).c_str(),
                           GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC,
                           FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      createError = GetLastError();
      if (handle != INVALID_HANDLE_VALUE)
        armCleanup(handle, true, false);
    }
    if (handle == INVALID_HANDLE_VALUE) {
      if (createError == ERROR_FILE_EXISTS || createError == ERROR_ALREADY_EXISTS)
        continue;
      if ((createError == ERROR_FILENAME_EXCED_RANGE || createError == ERROR_INVALID_NAME) &&
          nameBytes > shared::kShortestName) {
        nameBytes = shared::kShortestName;
        continue;
      }
      return createError == ERROR_ACCESS_DENIED || createError == ERROR_WRITE_PROTECT
                 ? CreateOutcome::refused
                 : CreateOutcome::failed;
    }
    temporary.name = candidate;
    temporary.kept = descriptorOf(handle);
    temporary.stream = streamOf(duplicate(handle), _O_WRONLY | _O_BINARY, "wb");
    if (temporary.stream == nullptr) {
      removeTemporary(entry, temporary);
      return CreateOutcome::failed;
    }
    return CreateOutcome::created;
  }
  return CreateOutcome::failed;
}

ReplaceOutcome replaceWithTemporary(OutputEntry& entry, Temporary& temporary) {
  const std::lock_guard<std::mutex> held(cleanupLock);
  // Gone already where the console handler has taken it away.
  if (!cleanupArmed || !temporary.kept.valid())
    return ReplaceOutcome::failed;
  entry.file.reset();
  if (!stillTheDirectory(entry))
    return ReplaceOutcome::failed;
  // Moved by its handle, in one step, over whatever the entry's name names
  // (the temporary has the replaced file's ACL and attributes already).
  // Wine has FileRenameInfo too; unlike Windows it does not ask for the
  // handle's DELETE access, which the temporary has anyway.
  const std::wstring target = pathIn(entry, entry.name);
  const std::size_t nameOffset = offsetof(FILE_RENAME_INFO, FileName);
  const std::size_t nameBytes = target.size() * sizeof(wchar_t);
  // Room for the name and its terminating null, aligned as the structure.
  std::vector<std::uint64_t> storage((nameOffset + nameBytes + sizeof(wchar_t) + 7) / 8);
  FILE_RENAME_INFO* const rename = new (storage.data()) FILE_RENAME_INFO{};
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(reinterpret_cast<unsigned char*>(storage.data()) + nameOffset, target.c_str(),
              nameBytes);
  const HANDLE own = handleOf(temporary.kept);
  // While another run's rename onto the same file is under way, or another
  // run still has it open, the file is refused: try again for a while.
  bool moved = false;
  for (int attempt = 0; attempt < 200 && !moved; ++attempt) {
    moved = SetFileInformationByHandle(own, FileRenameInfo, storage.data(),
                                       static_cast<DWORD>(storage.size() * sizeof storage[0])) != 0;
    const DWORD error = GetLastError();
    if (!moved && error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
      break;
    if (!moved)
      Sleep(5);
  }
  if (!moved)
    return ReplaceOutcome::failed;
  disarmCleanup();
  temporary.name.clear();
  temporary.kept.reset();
  return ReplaceOutcome::replaced;
}

std::FILE* readTemporary(const Temporary& temporary) {
  // A second handle on the temporary's own open file, with read access
  // alone (the temporary was made readable for this). ReOpenFile would
  // give a file of its own, but it is a new open, which the temporary's
  // sharing refuses. The two share the file's position: the writing
  // stream is closed by now.
  if (!temporary.kept.valid())
    return nullptr;
  std::FILE* const stream =
      streamOf(duplicate(handleOf(temporary.kept), GENERIC_READ), _O_RDONLY | _O_BINARY, "rb");
  if (stream != nullptr && _fseeki64(stream, 0, SEEK_SET) != 0) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

void removeTemporary(const OutputEntry&, Temporary& temporary) {
  // Whatever its buffer holds goes to the file before the file goes.
  if (temporary.stream != nullptr) {
    std::fclose(temporary.stream);
    temporary.stream = nullptr;
  }
  if (!temporary.kept.valid())
    return;
  {
    const std::lock_guard<std::mutex> held(cleanupLock);
    discardFile(handleOf(temporary.kept), true, false);
    disarmCleanup();
  }
  temporary.name.clear();
  temporary.kept.reset(); // its last handle: the name goes
}

} // namespace coff2qz::platform
