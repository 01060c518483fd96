// Programs, pipes and system facilities on Windows (natively or under
// wine): CreateProcess with each argument quoted as the programs' own
// command-line parsing reads it back.
#include "support/test_support.h"

#include "fixture/coff_fixture.h"
#include "io/platform.h"

#include <windows.h>
#include <winioctl.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace coff2qz::test {

const char* const kNullDevice = "NUL";

namespace {

using platform::widen;

// One argument as CommandLineToArgvW and the C runtime read it: quoted
// when it is empty or holds a blank or a quote; backslashes doubled only
// before a quote.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return arg;
  std::wstring text = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      text.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"')
      text.append(backslashes * 2 + 1, L'\\');
    else
      text.append(backslashes, L'\\');
    text += arg[i];
  }
  return text + L"\"";
}

HANDLE inheritable(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    throw std::runtime_error("cannot pass a handle to a program");
  return copy;
}

HANDLE handleOf(int descriptor) { return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)); }

std::string unixLineEnds(const Bytes& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
      text += static_cast<char>(bytes[i]);
  return text;
}

// Whether a job's memory limit makes the converter's allocations fail:
// a tiny input that asks for 256 MiB, converted under a limit of 64 MiB.
bool memoryLimitHolds() {
  TempDir dir;
  writeFile(dir.file("in.coff"), fixture::buildFromText("section .big size=0x10000000 flags=0x20"));
  Launch limited;
  limited.addressSpaceLimit = std::uint64_t{64} << 20;
  const RunResult result = runConverter({"in.coff", kNullDevice}, dir.path(), limited);
  return result.status == 10 && result.out == "out of memory\n";
}

} // namespace

std::string missing(Facility facility) {
  switch (facility) {
  case Facility::addressSpaceLimit: {
    // A job's limit on the memory that its processes commit.
    static const bool holds = memoryLimitHolds();
    return holds ? "" : "a job object's memory limit does not hold here (wine does not enforce it)";
  }
  case Facility::fileSizeLimit:
    return "Windows has no file-size limit";
  case Facility::fullDevice:
    return "Windows has no device on which every write fails (/dev/full)";
  case Facility::signals:
    return "Windows has no POSIX signals";
  case Facility::posixFiles:
    return "Windows has no POSIX modes, owners, FIFOs or /dev files";
  case Facility::permissionsHold:
    return "Windows has no POSIX permission bits to deny a program a file";
  case Facility::hostPrograms:
    return "the tests cannot start the host's shell or python3 from Windows";
  case Facility::peakMemory:
    return "the tests do not measure a program's peak memory on Windows";
  case Facility::symlinks: {
    // Windows lets only some accounts create them.
    static const std::string why = [] {
      TempDir dir;
      std::error_code error;
      std::filesystem::create_symlink("target", pathOf(dir.file("link")), error);
      return error ? "symbolic links cannot be created here: " + error.message() : std::string();
    }();
    return why;
  }
  case Facility::interrupts: {
    // Ctrl-Break sent to this process's own group, and caught here.
    static const std::string why = [] {
      static volatile LONG caught = 0;
      const PHANDLER_ROUTINE catcher = [](DWORD event) -> BOOL {
        if (event != CTRL_BREAK_EVENT)
          return FALSE;
        InterlockedExchange(&caught, 1);
        return TRUE;
      };
      SetConsoleCtrlHandler(catcher, TRUE);
      const BOOL sent = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0);
      const DWORD error = GetLastError();
      for (int i = 0; sent && i < 100 && caught == 0; ++i)
        Sleep(10);
      SetConsoleCtrlHandler(catcher, FALSE);
      if (!sent)
        return "no console control event can be sent here (GenerateConsoleCtrlEvent fails with "
               "error " +
               std::to_string(error) + ")";
      return std::string(caught != 0 ? "" : "a console control event sent here never arrives");
    }();
    return why;
  }
  }
  return "unknown facility";
}

// NUL is no file: nothing of the machine's is at stake in writing it.
std::string ownDevice(const TempDir&, Device device, std::string& why) {
  if (device == Device::null)
    return kNullDevice;
  why = "Windows has no device on which every write fails (/dev/full)";
  return "";
}

namespace {
HANDLE openExisting(const std::string& path, DWORD access) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  return CreateFileW(widen(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Asks `query` what the system knows of the file at `path`; throws when
// it cannot tell.
void queryFile(const std::string& path, const char* what,
               const std::function<BOOL(HANDLE)>& query) {
  const HANDLE handle = openExisting(path, 0);
  const bool known = handle != INVALID_HANDLE_VALUE && query(handle);
  if (handle != INVALID_HANDLE_VALUE)
    CloseHandle(handle);
  if (!known)
    throw std::runtime_error(std::string("cannot ask the ") + what + " of " + path);
}
} // namespace

std::uint64_t allocatedBytes(const std::string& path) {
  FILE_STANDARD_INFO info{};
  queryFile(path, "size", [&info](HANDLE handle) {
    return GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info);
  });
  return static_cast<std::uint64_t>(info.AllocationSize.QuadPart);
}

void makeSparse(const std::string& path) {
  // NTFS keeps a file sparse only when asked.
  const HANDLE handle = openExisting(path, GENERIC_READ | GENERIC_WRITE);
  DWORD returned = 0;
  if (handle != INVALID_HANDLE_VALUE) {
    DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    CloseHandle(handle);
  }
}

std::uint64_t hardLinks(const std::string& path) {
  // The C library's st_nlink is always 1 here.
  BY_HANDLE_FILE_INFORMATION info{};
  queryFile(path, "links",
            [&info](HANDLE handle) { return GetFileInformationByHandle(handle, &info); });
  return info.nNumberOfLinks;
}

bool openPipe(int ends[2]) { return _pipe(ends, 65536, _O_BINARY | _O_NOINHERIT) == 0; }

void closeDescriptor(int descriptor) { _close(descriptor); }

std::string Pipe::readAll() {
  std::string received;
  char buffer[65536];
  for (int got; (got = _read(read_, buffer, sizeof buffer)) > 0;)
    received.append(buffer, static_cast<std::size_t>(got));
  return received;
}

struct Process::Running {
  HANDLE process = nullptr;
  HANDLE job = nullptr; // holding the program's memory limit
  bool waited = false;
};

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::string& dir, const Launch& launch)
    : running_(new Running) {
  std::wstring commandLine;
  for (const std::string& arg : args)
    commandLine += (commandLine.empty() ? L"" : L" ") + quoted(widen(arg));

  SECURITY_ATTRIBUTES passed{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const auto create = [&](const std::string& path, DWORD access, DWORD disposition) {
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE handle = CreateFileW(widen(path).c_str(), access, kShareAll, &passed, disposition,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
      throw std::runtime_error("cannot open " + path + " for a program");
    return handle;
  };
  // The capture files exist before the program starts, also for one that
  // is killed at once.
  const HANDLE in = launch.standardInput >= 0 ? inheritable(handleOf(launch.standardInput))
                                              : create("NUL", GENERIC_READ, OPEN_EXISTING);
  const HANDLE out = launch.standardOutput >= 0
                         ? inheritable(handleOf(launch.standardOutput))
                         : create(capture_.file("stdout"), GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = create(capture_.file("stderr"), GENERIC_WRITE, CREATE_ALWAYS);
  if (launch.standardOutput >= 0)
    CloseHandle(create(capture_.file("stdout"), GENERIC_WRITE, CREATE_ALWAYS));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION started{};
  // Started suspended, so that a memory limit holds from its first step.
  // Under wine, with many tests starting programs at once, a start now and
  // then fails for a moment: it is tried again, unless the program is not
  // there at all.
  BOOL ok = FALSE;
  DWORD error = 0;
  for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
    if (attempt != 0)
      Sleep(static_cast<DWORD>(200 * attempt));
    ok = CreateProcessW(widen(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED, nullptr, widen(dir).c_str(),
                        &startup, &started);
    error = ok ? 0 : GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      break;
  }
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  if (!ok)
    throw std::runtime_error("cannot start the program " + program + " (error " +
                             std::to_string(error) + ")");
  running_->process = started.hProcess;
  if (launch.addressSpaceLimit != 0) {
    running_->job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limits.ProcessMemoryLimit = static_cast<SIZE_T>(launch.addressSpaceLimit);
    if (running_->job == nullptr ||
        !SetInformationJobObject(running_->job, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits) ||
        !AssignProcessToJobObject(running_->job, started.hProcess)) {
      TerminateProcess(started.hProcess, 126);
      CloseHandle(started.hThread);
      throw std::runtime_error("cannot limit the memory of " + program);
    }
  }
  ResumeThread(started.hThread);
  CloseHandle(started.hThread);
}

Process::~Process() {
  if (!running_->waited && running_->process != nullptr) {
    TerminateProcess(running_->process, 137);
    WaitForSingleObject(running_->process, INFINITE);
  }
  if (running_->process != nullptr)
    CloseHandle(running_->process);
  if (running_->job != nullptr)
    CloseHandle(running_->job);
  delete running_;
}

void Process::kill() { TerminateProcess(running_->process, 137); }

void Process::signal(int) { throw std::runtime_error(missing(Facility::signals)); }

void Process::interrupt() {
  GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, GetProcessId(running_->process));
}

int Process::interruptedStatus() { return static_cast<int>(STATUS_CONTROL_C_EXIT); }

namespace {
// What the program `process`, which has ended, did, from its capture files.
RunResult resultOf(HANDLE process, const TempDir& capture) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  RunResult result;
  result.status = static_cast<int>(code);
  // Text: the C runtime writes "\r\n" for each line end here.
  result.out = unixLineEnds(readFile(capture.file("stdout")));
  result.err = unixLineEnds(readFile(capture.file("stderr")));
  return result;
}
} // namespace

RunResult Process::wait() {
  WaitForSingleObject(running_->process, INFINITE);
  running_->waited = true;
  return resultOf(running_->process, capture_);
}

RunResult Process::waitFor(double seconds) {
  const double milliseconds = seconds * 1000;
  if (WaitForSingleObject(running_->process, milliseconds < 4e9 ? static_cast<DWORD>(milliseconds)
                                                                : INFINITE - 1) == WAIT_TIMEOUT) {
    TerminateProcess(running_->process, 137);
    WaitForSingleObject(running_->process, INFINITE);
    ADD_FAILURE() << "the program had not ended after " << seconds << " s: killed";
  }
  running_->waited = true;
  return resultOf(running_->process, capture_);
}

std::FILE* openDescriptor(int descriptor, const char* mode) {
  const int copy = _dup(descriptor);
  std::FILE* stream = copy >= 0 ? _fdopen(copy, mode) : nullptr;
  if (stream == nullptr && copy >= 0)
    _close(copy);
  return stream;
}

std::string namedPipePath(const TempDir&) {
  static int count = 0;
  return "\\\\.\\pipe\\coff2qz-test-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(++count);
}

struct PipeFeed::Feeder {
  std::thread writer;
  std::wstring pipeName; // a named pipe's, else empty
};

PipeFeed::PipeFeed(const Bytes& bytes, bool endless, const std::string& fifoPath,
                   std::size_t firstWrite)
    : feeder_(new Feeder) {
  // The bytes go into a descriptor of the C library, or a named pipe's
  // handle once a reader has connected.
  std::function<bool()> start = [] { return true; };
  std::function<long(const std::uint8_t*, std::size_t)> put;
  std::function<void()> finish;
  std::function<bool()> taken; // what the pipe still holds, asked at our read end
  if (fifoPath.empty()) {
    int ends[2];
    if (!openPipe(ends))
      throw std::runtime_error("pipe failed");
    readEnd_ = ends[0];
    const int writeEnd = ends[1];
    put = [writeEnd](const std::uint8_t* data, std::size_t size) {
      return static_cast<long>(_write(writeEnd, data, static_cast<unsigned>(size)));
    };
    finish = [writeEnd] { _close(writeEnd); };
    const HANDLE readHandle = handleOf(readEnd_);
    taken = [readHandle] {
      DWORD held = 0;
      return !PeekNamedPipe(readHandle, nullptr, 0, nullptr, &held, nullptr) || held == 0;
    };
  } else {
    feeder_->pipeName = widen(fifoPath);
    const HANDLE pipe = CreateNamedPipeW(feeder_->pipeName.c_str(), PIPE_ACCESS_OUTBOUND,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
      throw std::runtime_error("cannot create the pipe " + fifoPath);
    put = [pipe](const std::uint8_t* data, std::size_t size) {
      DWORD written = 0;
      return WriteFile(pipe, data, static_cast<DWORD>(size), &written, nullptr)
                 ? static_cast<long>(written)
                 : -1L;
    };
    finish = [pipe] {
      FlushFileBuffers(pipe);
      CloseHandle(pipe);
    };
    start = [pipe] {
      return ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    };
  }
  feeder_->writer = std::thread([bytes, endless, start, put, finish, firstWrite, taken] {
    if (start())
      feed(put, bytes, endless, firstWrite, taken);
    finish();
  });
}

PipeFeed::~PipeFeed() {
  if (readEnd_ >= 0)
    _close(readEnd_);
  if (!feeder_->pipeName.empty()) {
    // A reader of our own, gone at once, frees a writer still waiting for
    // one (or writing zeros for ever).
    const HANDLE reader =
        CreateFileW(feeder_->pipeName.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (reader != INVALID_HANDLE_VALUE)
      CloseHandle(reader);
  }
  feeder_->writer.join();
  delete feeder_;
}

} // namespace coff2qz::test
