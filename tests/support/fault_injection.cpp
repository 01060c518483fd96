// Faults that the tests inject into a program by starting it with this
// library in LD_PRELOAD: one call about one file fails with a chosen errno,
// a read stops at a chosen offset, a signal arrives right after a call, or
// a symbolic link appears where the program is about to look.
//
// The rule comes from COFF2QZ_FAULT as CALL:GLOB:ACTION (GLOB holds no
// ':'; ACTION runs to the end), and each injection appends the line
// "CALL PATH ACTION" to the file COFF2QZ_FAULT_LOG names, if any:
//
//   CALL    open (open, open64, openat, openat64, creat, creat64, fopen,
//           fopen64 and glibc's fortified __open*_2), write (write,
//           fwrite), fflush, fclose, fchmod, fchown, fsetxattr,
//           fgetxattr, flistxattr, fremovexattr, ftruncate (ftruncate,
//           ftruncate64), flock, dup (dup, dup2, dup3, fcntl's F_DUPFD and
//           F_DUPFD_CLOEXEC: about the descriptor copied), rename
//           (rename, renameat, renameat2: the destination), read (read,
//           fread and their fortified forms), unlink (unlink, unlinkat),
//           stat (fstatat, fstatat64), readlink (readlink, readlinkat);
//           several joined by '+' ("rename+unlink") each fail once;
//           CALL@N ("rename@2") acts on the Nth matching call of its kind,
//           not the first (all actions but eio-at); CALL@N..M on each from
//           the Nth to the Mth ("open@1..20"), as another process that
//           keeps changing a name would
//   GLOB    fnmatch(3) pattern for the last component of the call's path;
//           GLOB+GLOB... gives each call of CALL its own, in the order CALL
//           names them
//   ACTION  errno=NAME    the first matching call fails with NAME, doing
//                         nothing (fflush and fclose do their work first);
//                         NAME+NAME... gives each call of CALL its own, in
//                         the order CALL names them
//           eio-at=N      reads deliver the bytes before offset N, then
//                         fail with EIO (read only)
//           raise=SIGNAL  the first matching call is made; if it succeeds,
//                         SIGNAL (a number or a name) is raised right after
//           plant=TARGET  a symbolic link to TARGET is made at the path of
//                         the first matching call, just before it is made
//           swap=KIND:NAME  just before the first matching call, whatever is
//                         at NAME, beside the call's path, is removed and
//                         KIND made in its place: dir a directory holding
//                         one file, "keep"; file a new empty file (made
//                         also where nothing was at NAME, as another
//                         process creates it); held such a file, which
//                         the library keeps open and locked (flock) by a
//                         descriptor of its own to the end, as another run
//                         holds its temporary)
//           stash         just before the first matching call, whatever is
//                         at its path is moved to a name of its own beside
//                         it (the path, "~" and a count from 1) and an
//                         empty directory made in its place, as another
//                         process that keeps swapping directories in would
//           vanish        the first matching call is made; if it succeeds,
//                         its path is removed right after, as another
//                         process removes (or renames over) it just then
//           renew         the first matching call is made; if it succeeds,
//                         a new empty file is renamed over its path right
//                         after, as another process replaces it just then
//           touch         just before the first matching call, the file
//                         at its path gets a modification time of its own
//                         (one second into 1970): the file has changed
//           crash=KIND    the first matching call is made; if it succeeds, a
//                         real fault follows: KIND segv (a store through a
//                         null pointer) or overflow (a stack that overflows)
//           ACTION+ACTION...  one action for each call of CALL, in the
//                         order CALL names them, where every part is an
//                         action of its own (eio-at aside):
//                         "unlink+rename@2:.out.qz.*+out.qz:errno=EIO+swap=dir:out.qz"
//
// Apart from any rule, COFF2QZ_WATCH=GLOB notes in the file that
// COFF2QZ_WATCH_LOG names every call that names a path whose last component
// matches GLOB, as the line "CALL HOW PATH": CALL one of open, stat,
// truncate, rename (its source and its destination), unlink, readlink,
// link, xattr, chmod, chown, access; HOW "dir" for a relative path taken
// from a directory descriptor, "name" for any other (the working
// directory's, or an absolute one).
//
// A call on a descriptor or a stream is about the path it was opened with,
// as this library saw it opened; one it did not see open matches nothing,
// but for the standard input, output and error that the program started
// with, which are "(stdin)", "(stdout)" and "(stderr)".
// A rule that does not parse ends the program with status 99, so that a
// test that sets one up wrongly cannot pass.
//
// Built for glibc alone: it looks the real calls up with dlsym(RTLD_NEXT)
// and marks a stream's error as glibc keeps it.

// The names interposed here are the plain ones: the headers must neither
// redirect open to open64 (64-bit offsets) nor wrap calls in fortified
// inline functions.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// glibc's fortified entry points, which the headers declare only for a
// fortified build.
extern "C" {
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int directory, const char* path, int flags);
int __openat64_2(int directory, const char* path, int flags);
ssize_t __read_chk(int descriptor, void* buffer, size_t bytes, size_t bufferBytes);
size_t __fread_chk(void* __restrict buffer, size_t bufferBytes, size_t size, size_t count,
                   FILE* __restrict stream);
}

namespace {

// The next definition of a call after this library's: the C library's, or
// a sanitizer's in between. Null when there is none.
template <typename Function>
Function nextDefinition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

#define NEXT(name) nextDefinition<decltype(&::name)>(#name)

using OpenCall = int (*)(const char*, int, ...);
using WriteCall = ssize_t (*)(int, const void*, size_t);
using CloseCall = int (*)(int);

OpenCall realOpen() {
  static const OpenCall call = nextDefinition<OpenCall>("open");
  return call;
}

WriteCall realWrite() {
  static const WriteCall call = nextDefinition<WriteCall>("write");
  return call;
}

CloseCall realClose() {
  static const CloseCall call = nextDefinition<CloseCall>("close");
  return call;
}

void writeAll(int descriptor, const std::string& text) {
  const WriteCall write = realWrite();
  if (write == nullptr)
    return;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = write(descriptor, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0)
      return;
    done += static_cast<std::size_t>(wrote);
  }
}

enum class Call {
  none,
  open,
  write,
  fflush,
  fclose,
  fchmod,
  fchown,
  fsetxattr,
  rename,
  read,
  unlink,
  fgetxattr,
  flistxattr,
  ftruncate,
  flock,
  dup,
  fremovexattr,
  stat,
  readlink,
};

constexpr unsigned bitOf(Call call) { return 1u << static_cast<unsigned>(call); }
enum class Action { fail, eioAt, raise, plant, swap, crash, touch, stash, vanish, renew };

// What a rule does at one call.
struct Act {
  Action action = Action::fail;
  int signal = 0;             // raise=
  std::string target;         // plant=, swap=
  bool swapDirectory = false; // swap=dir
  bool swapHeld = false;      // swap=held
  bool overflow = false;      // crash=
};

struct Rule {
  unsigned calls = 0; // bitOf() each call the rule names
  bool covers(Call call) const { return (calls & bitOf(call)) != 0; }
  std::string callName, glob, actionText;
  std::string globs[32]; // for each call

  Action action = Action::fail;     // the first call's (eio-at: the only one)
  Act acts[32];                     // for each call
  int errors[32] = {};              // errno=, for each call
  unsigned long long nth[32] = {};  // CALL@N, for each call (0: the first)
  unsigned long long last[32] = {}; // CALL@N..M: M, for each call (0: N alone)
  int error(Call call) const { return errors[static_cast<unsigned>(call)]; }
  const Act& act(Call call) const { return acts[static_cast<unsigned>(call)]; }
  unsigned long long offset = 0; // eio-at=, bytes from the start of the file
  std::string logPath;
};

struct Named {
  const char* name;
  int value;
};

#define NAMED(code)                                                                                \
  { #code, code }

const Named kErrors[] = {
    NAMED(EPERM),     NAMED(ENOENT),    NAMED(EINTR),        NAMED(EIO),        NAMED(ENXIO),
    NAMED(E2BIG),     NAMED(EBADF),     NAMED(EAGAIN),       NAMED(ENOMEM),     NAMED(EACCES),
    NAMED(EFAULT),    NAMED(EBUSY),     NAMED(EEXIST),       NAMED(EXDEV),      NAMED(ENODEV),
    NAMED(ENOTDIR),   NAMED(EISDIR),    NAMED(EINVAL),       NAMED(ENFILE),     NAMED(EMFILE),
    NAMED(ETXTBSY),   NAMED(EFBIG),     NAMED(ENOSPC),       NAMED(ESPIPE),     NAMED(EROFS),
    NAMED(EMLINK),    NAMED(EPIPE),     NAMED(ENAMETOOLONG), NAMED(ENOLCK),     NAMED(ENOSYS),
    NAMED(ENOTEMPTY), NAMED(ELOOP),     NAMED(EOVERFLOW),    NAMED(EOPNOTSUPP), NAMED(ENOTSUP),
    NAMED(ENODATA),   NAMED(ETIMEDOUT), NAMED(ESTALE),       NAMED(EDQUOT),     NAMED(ERANGE),
};

const Named kSignals[] = {
    NAMED(SIGHUP),  NAMED(SIGINT),   NAMED(SIGQUIT), NAMED(SIGILL),  NAMED(SIGTRAP),
    NAMED(SIGABRT), NAMED(SIGBUS),   NAMED(SIGFPE),  NAMED(SIGKILL), NAMED(SIGUSR1),
    NAMED(SIGSEGV), NAMED(SIGUSR2),  NAMED(SIGPIPE), NAMED(SIGALRM), NAMED(SIGTERM),
    NAMED(SIGCHLD), NAMED(SIGCONT),  NAMED(SIGSTOP), NAMED(SIGTSTP), NAMED(SIGTTIN),
    NAMED(SIGTTOU), NAMED(SIGURG),   NAMED(SIGXCPU), NAMED(SIGXFSZ), NAMED(SIGVTALRM),
    NAMED(SIGPROF), NAMED(SIGWINCH),
};

const Named kCalls[] = {
    {"open", static_cast<int>(Call::open)},
    {"write", static_cast<int>(Call::write)},
    {"fflush", static_cast<int>(Call::fflush)},
    {"fclose", static_cast<int>(Call::fclose)},
    {"fchmod", static_cast<int>(Call::fchmod)},
    {"fchown", static_cast<int>(Call::fchown)},
    {"fsetxattr", static_cast<int>(Call::fsetxattr)},
    {"rename", static_cast<int>(Call::rename)},
    {"read", static_cast<int>(Call::read)},
    {"unlink", static_cast<int>(Call::unlink)},
    {"fgetxattr", static_cast<int>(Call::fgetxattr)},
    {"flistxattr", static_cast<int>(Call::flistxattr)},
    {"ftruncate", static_cast<int>(Call::ftruncate)},
    {"flock", static_cast<int>(Call::flock)},
    {"dup", static_cast<int>(Call::dup)},
    {"fremovexattr", static_cast<int>(Call::fremovexattr)},
    {"stat", static_cast<int>(Call::stat)},
    {"readlink", static_cast<int>(Call::readlink)},
};

template <std::size_t count>
bool lookUp(const Named (&table)[count], const std::string& name, int& value) {
  for (const Named& entry : table)
    if (name == entry.name) {
      value = entry.value;
      return true;
    }
  return false;
}

// All digits, and no more than `most`.
bool number(const std::string& text, unsigned long long most, unsigned long long& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0 && value <= most;
}

[[noreturn]] void malformed(const char* rule, const char* why) {
  writeAll(2, std::string("COFF2QZ_FAULT=\"") + rule + "\": " + why + "\n");
  _exit(99);
}

Rule parse() {
  Rule rule;
  const char* text = std::getenv("COFF2QZ_FAULT");
  if (text == nullptr || *text == '\0')
    return rule;
  const char* log = std::getenv("COFF2QZ_FAULT_LOG");
  if (log != nullptr)
    rule.logPath = log;
  const std::string whole = text;
  const std::size_t first = whole.find(':');
  const std::size_t second = first == std::string::npos ? first : whole.find(':', first + 1);
  if (second == std::string::npos)
    malformed(text, "not CALL:GLOB:ACTION");
  rule.callName = whole.substr(0, first);
  rule.glob = whole.substr(first + 1, second - first - 1);
  rule.actionText = whole.substr(second + 1);
  // Several calls, joined by '+', each fail once.
  std::vector<int> order;
  for (std::size_t at = 0; at <= rule.callName.size();) {
    const std::size_t plus = std::min(rule.callName.find('+', at), rule.callName.size());
    std::string name = rule.callName.substr(at, plus - at);
    unsigned long long nth = 1, last = 0;
    const std::size_t sign = name.find('@');
    if (sign != std::string::npos) {
      const std::size_t dots = name.find("..", sign);
      if (!number(name.substr(sign + 1, dots == std::string::npos ? dots : dots - sign - 1), 1000,
                  nth) ||
          nth == 0)
        malformed(text, "CALL@N wants a count from 1");
      if (dots != std::string::npos && (!number(name.substr(dots + 2), 1000, last) || last < nth))
        malformed(text, "CALL@N..M wants M from N on");
      name.resize(sign);
    }
    int call = 0;
    if (!lookUp(kCalls, name, call))
      malformed(text, "no such call");
    rule.calls |= bitOf(static_cast<Call>(call));
    rule.nth[call] = nth;
    rule.last[call] = last;
    order.push_back(call);
    at = plus + 1;
  }
  if (rule.glob.empty())
    malformed(text, "no pattern");
  // One pattern for every call, or one for each call in order.
  std::vector<std::string> patterns;
  for (std::size_t at = 0; at <= rule.glob.size();) {
    const std::size_t plus = std::min(rule.glob.find('+', at), rule.glob.size());
    patterns.push_back(rule.glob.substr(at, plus - at));
    at = plus + 1;
  }
  if (patterns.size() != 1 && patterns.size() != order.size())
    malformed(text, "one pattern for every call, or one for each");
  for (std::size_t i = 0; i < order.size(); ++i)
    rule.globs[order[i]] = patterns[patterns.size() == 1 ? 0 : i];
  // One action for every call, or ACTION+ACTION... one for each call in
  // order, where every part is an action of its own ("errno=EIO+EACCES" is
  // one action, with an errno for each call).
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= rule.actionText.size();) {
    const std::size_t plus = std::min(rule.actionText.find('+', at), rule.actionText.size());
    parts.push_back(rule.actionText.substr(at, plus - at));
    at = plus + 1;
  }
  const bool each = parts.size() > 1 && parts.size() == order.size() &&
                    std::all_of(parts.begin(), parts.end(), [](const std::string& part) {
                      return part.find('=') != std::string::npos || part == "touch" ||
                             part == "stash" || part == "vanish" || part == "renew";
                    });
  for (std::size_t i = 0; i < (each ? order.size() : 1); ++i) {
    const std::string action = each ? parts[i] : rule.actionText;
    const std::size_t equals = action.find('=');
    const std::string kind = action.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : action.substr(equals + 1);
    Act act;
    unsigned long long amount = 0;
    if (kind == "errno") {
      act.action = Action::fail;
      // One errno for every call, or one for each call in order.
      std::vector<int> named;
      for (std::size_t at = 0; at <= value.size();) {
        const std::size_t plus = std::min(value.find('+', at), value.size());
        int error = 0;
        if (!lookUp(kErrors, value.substr(at, plus - at), error))
          malformed(text, "no such errno name");
        named.push_back(error);
        at = plus + 1;
      }
      if (each)
        rule.errors[order[i]] = named[0];
      else if (named.size() != 1 && named.size() != order.size())
        malformed(text, "one errno for every call, or one for each");
      else
        for (std::size_t j = 0; j < order.size(); ++j)
          rule.errors[order[j]] = named[named.size() == 1 ? 0 : j];
    } else if (kind == "eio-at") {
      act.action = Action::eioAt;
      if (rule.calls != bitOf(Call::read))
        malformed(text, "eio-at is for read alone");
      if (!number(value, static_cast<unsigned long long>(INT64_MAX), rule.offset))
        malformed(text, "eio-at wants a byte offset");
    } else if (kind == "raise") {
      act.action = Action::raise;
      if (number(value, NSIG - 1, amount) && amount != 0)
        act.signal = static_cast<int>(amount);
      else if (!lookUp(kSignals, value, act.signal) && !lookUp(kSignals, "SIG" + value, act.signal))
        malformed(text, "no such signal");
    } else if (kind == "crash") {
      act.action = Action::crash;
      if (value != "segv" && value != "overflow")
        malformed(text, "crash is segv or overflow");
      act.overflow = value == "overflow";
    } else if (kind == "swap") {
      act.action = Action::swap;
      const std::size_t colon = value.find(':');
      const std::string made = value.substr(0, colon);
      act.target = colon == std::string::npos ? "" : value.substr(colon + 1);
      if ((made != "dir" && made != "file" && made != "held") || act.target.empty() ||
          act.target.find('/') != std::string::npos)
        malformed(text, "swap is dir:NAME, file:NAME or held:NAME");
      act.swapDirectory = made == "dir";
      act.swapHeld = made == "held";
    } else if (kind == "touch" || kind == "stash" || kind == "vanish" || kind == "renew") {
      act.action = kind == "touch"    ? Action::touch
                   : kind == "stash"  ? Action::stash
                   : kind == "vanish" ? Action::vanish
                                      : Action::renew;
      if (!value.empty())
        malformed(text, "touch, stash, vanish and renew take no value");
    } else if (kind == "plant") {
      act.action = Action::plant;
      act.target = value;
      if (act.target.empty())
        malformed(text, "plant wants a link target");
    } else {
      malformed(text, "no such action");
    }
    if (i == 0)
      rule.action = act.action;
    for (std::size_t j = 0; j < order.size(); ++j)
      if (j == i || !each)
        rule.acts[order[j]] = act;
  }
  return rule;
}

// Never destroyed: the program may still open and close files while the
// static objects are destroyed at its exit.
const Rule& rule() {
  static const Rule* const parsed = new Rule(parse());
  return *parsed;
}

// A rule that does not parse ends even a program that makes none of the
// calls.
__attribute__((constructor)) void checkRule() { rule(); }

// Injected once for each call: every later matching call passes through
// (eio-at: logged once).
std::atomic<unsigned> fired{0};

// Whether `call` has had its fault; marks it so. A call given a range of
// matching calls (CALL@N..M) has one at each of them.
bool firedBefore(Call call) {
  if (rule().last[static_cast<unsigned>(call)] != 0)
    return false;
  return (fired.fetch_or(bitOf(call)) & bitOf(call)) != 0;
}

// Matching calls seen so far, for each call.
std::atomic<unsigned long long> seen[32];

// Whether this matching call is one the rule acts on (CALL@N, CALL@N..M).
bool isNth(Call call) {
  const auto index = static_cast<unsigned>(call);
  const unsigned long long wanted = rule().nth[index] == 0 ? 1 : rule().nth[index];
  const unsigned long long count = ++seen[index];
  return rule().last[index] == 0 ? count == wanted : count >= wanted && count <= rule().last[index];
}

struct Opened {
  std::string path;
  unsigned long long bytesRead = 0; // where the descriptor cannot tell its offset
};

struct Table {
  std::mutex lock;
  std::map<int, Opened> descriptors;
};

Table& table() {
  static Table* const descriptors = new Table;
  return *descriptors;
}

// Keeps errno as the program last saw it across the library's own work.
class ErrnoKept {
public:
  ErrnoKept() : saved_(errno) {}
  ~ErrnoKept() { errno = saved_; }
  ErrnoKept(const ErrnoKept&) = delete;
  ErrnoKept& operator=(const ErrnoKept&) = delete;

private:
  int saved_;
};

// What COFF2QZ_WATCH asks to note; never destroyed, as rule().
struct Watch {
  std::string glob, logPath;
};

const Watch& watch() {
  static const Watch* const asked = [] {
    const char* glob = std::getenv("COFF2QZ_WATCH");
    const char* log = std::getenv("COFF2QZ_WATCH_LOG");
    return new Watch{glob != nullptr ? glob : "", log != nullptr ? log : ""};
  }();
  return *asked;
}

bool active() { return rule().calls != 0 || !watch().glob.empty(); }

void remember(int descriptor, const std::string& path) {
  if (descriptor < 0 || !active())
    return;
  const ErrnoKept kept;
  Table& all = table();
  const std::lock_guard<std::mutex> hold(all.lock);
  all.descriptors[descriptor] = Opened{path, 0};
}

void forget(int descriptor) {
  if (!active())
    return;
  const ErrnoKept kept;
  Table& all = table();
  const std::lock_guard<std::mutex> hold(all.lock);
  all.descriptors.erase(descriptor);
}

std::string pathOf(int descriptor) {
  const ErrnoKept kept;
  Table& all = table();
  const std::lock_guard<std::mutex> hold(all.lock);
  const auto found = all.descriptors.find(descriptor);
  if (found != all.descriptors.end())
    return found->second.path;
  static const char* const standard[] = {"(stdin)", "(stdout)", "(stderr)"};
  return descriptor >= 0 && descriptor <= 2 ? standard[descriptor] : std::string();
}

unsigned long long bytesRead(int descriptor) {
  Table& all = table();
  const std::lock_guard<std::mutex> hold(all.lock);
  const auto found = all.descriptors.find(descriptor);
  return found == all.descriptors.end() ? 0 : found->second.bytesRead;
}

void countRead(int descriptor, unsigned long long bytes) {
  Table& all = table();
  const std::lock_guard<std::mutex> hold(all.lock);
  const auto found = all.descriptors.find(descriptor);
  if (found != all.descriptors.end())
    found->second.bytesRead += bytes;
}

// `path` as given, or below the directory `directory` was opened as.
std::string fullPath(int directory, const char* path) {
  if (path == nullptr)
    return std::string();
  if (path[0] == '/' || directory == AT_FDCWD)
    return path;
  const std::string base = pathOf(directory);
  return base.empty() ? std::string(path) : base + "/" + path;
}

bool matches(Call call, const std::string& path) {
  const Rule& r = rule();
  if (!r.covers(call) || path.empty())
    return false;
  const std::size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return fnmatch(r.globs[static_cast<unsigned>(call)].c_str(), last.c_str(), 0) == 0;
}

// Appends `line` to the log at `logPath`, with the real calls.
void appendToLog(const std::string& logPath, const std::string& line) {
  const ErrnoKept kept;
  const OpenCall open = realOpen();
  const CloseCall close = realClose();
  if (logPath.empty() || open == nullptr || close == nullptr)
    return;
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0)
    return;
  writeAll(log, line + "\n");
  close(log);
}

void note(const std::string& path) {
  const Rule& r = rule();
  appendToLog(r.logPath, r.callName + " " + path + " " + r.actionText);
}

// Notes a call that names `path`, relative to `directory` (see
// COFF2QZ_WATCH).
void watched(const char* call, int directory, const char* path) {
  const Watch& w = watch();
  if (w.glob.empty() || w.logPath.empty() || path == nullptr)
    return;
  const ErrnoKept kept;
  const std::string full = fullPath(directory, path);
  const std::size_t slash = full.rfind('/');
  const std::string last = slash == std::string::npos ? full : full.substr(slash + 1);
  if (fnmatch(w.glob.c_str(), last.c_str(), 0) != 0)
    return;
  const bool throughDirectory = path[0] != '/' && directory != AT_FDCWD;
  appendToLog(w.logPath, std::string(call) + (throughDirectory ? " dir " : " name ") + full);
}

// A real fault, as a bug in the program would cause one: the recursion
// without end is the point, which clang would warn of.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winfinite-recursion"
#endif
[[noreturn]] __attribute__((noinline)) void overflowTheStack(volatile char* previous) {
  volatile char frame[4096];
  frame[0] = previous != nullptr ? previous[0] : 0;
  overflowTheStack(frame);
  __builtin_unreachable();
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

[[noreturn]] void crash(bool overflow) {
  if (overflow)
    overflowTheStack(nullptr);
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
  __builtin_trap();
}

enum class Verdict { pass, fail, signalAfter };

// The action of the call whose verdict is signalAfter.
thread_local const Act* pending = nullptr;

// What the rule makes of a call about `path`, before the call is made; a
// planted link goes at `linkPath` below `directory`.
Verdict judge(Call call, const std::string& path, int directory, const char* linkPath) {
  const ErrnoKept kept;
  const Rule& r = rule();
  if (r.action == Action::eioAt || !matches(call, path) || !isNth(call) || firedBefore(call))
    return Verdict::pass;
  const Act& a = r.act(call);
  switch (a.action) {
  case Action::fail:
    note(path);
    return Verdict::fail;
  case Action::raise:
  case Action::crash:
  case Action::vanish:
  case Action::renew:
    pending = &a;
    return Verdict::signalAfter;
  case Action::plant:
    if (symlinkat(a.target.c_str(), directory, linkPath) == 0)
      note(path);
    return Verdict::pass;
  case Action::swap: {
    static const auto unlinkAt = NEXT(unlinkat);
    const std::size_t slash = path.rfind('/');
    const std::string swapped =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + a.target;
    if (unlinkAt == nullptr)
      return Verdict::pass;
    // A file may take a name that nothing had.
    const bool removed = unlinkAt(AT_FDCWD, swapped.c_str(), 0) == 0;
    if (!(removed || (!a.swapDirectory && errno == ENOENT)) ||
        (a.swapDirectory && mkdir(swapped.c_str(), 0755) != 0))
      return Verdict::pass;
    const std::string file = a.swapDirectory ? swapped + "/keep" : swapped;
    const int made = realOpen()(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (made < 0)
      return Verdict::pass;
    static const auto lock = NEXT(flock);
    if (a.swapHeld ? lock != nullptr && lock(made, LOCK_EX | LOCK_NB) == 0 : realClose()(made) == 0)
      note(path); // a held file's descriptor stays open to the end
    else if (a.swapHeld)
      realClose()(made);
    return Verdict::pass;
  }
  case Action::stash: {
    static const auto renameAt = NEXT(renameat);
    static std::atomic<unsigned> stashed{0};
    const std::string away = path + "~" + std::to_string(++stashed);
    if (renameAt != nullptr && renameAt(AT_FDCWD, path.c_str(), AT_FDCWD, away.c_str()) == 0 &&
        mkdir(path.c_str(), 0755) == 0)
      note(path);
    return Verdict::pass;
  }
  case Action::touch: {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) == 0)
      note(path);
    return Verdict::pass;
  }
  case Action::eioAt:
    break;
  }
  return Verdict::pass;
}

Verdict judge(Call call, const std::string& path) {
  return judge(call, path, AT_FDCWD, path.c_str());
}

// After a call that succeeded; the program may have the signal blocked.
void signalAfter(Verdict verdict, const std::string& path) {
  if (verdict != Verdict::signalAfter)
    return;
  const ErrnoKept kept;
  note(path);
  const Act& a = pending != nullptr ? *pending : rule().acts[0];
  if (a.action == Action::crash)
    crash(a.overflow);
  if (a.action == Action::vanish) {
    static const auto unlinkAt = NEXT(unlinkat);
    if (unlinkAt != nullptr)
      unlinkAt(AT_FDCWD, path.c_str(), 0);
    return;
  }
  if (a.action == Action::renew) {
    static const auto renameAt = NEXT(renameat);
    const std::string fresh = path + "~renewed";
    const int made = realOpen()(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (made >= 0 && realClose()(made) == 0 && renameAt != nullptr)
      renameAt(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str());
    return;
  }
  raise(a.signal);
}

int failWith(int error) {
  errno = error;
  return -1;
}

int missingCall() { return failWith(ENOSYS); }

// Marks the stream failed, as glibc does when its own call fails.
void markFailed(FILE* stream) { stream->_flags |= _IO_ERR_SEEN; }

template <typename Perform>
int openDescriptor(int directory, const char* path, Perform perform) {
  if (!active())
    return perform();
  watched("open", directory, path);
  const std::string full = fullPath(directory, path);
  const Verdict verdict = judge(Call::open, full, directory, path);
  if (verdict == Verdict::fail)
    return failWith(rule().error(Call::open));
  const int descriptor = perform();
  if (descriptor >= 0) {
    remember(descriptor, full);
    signalAfter(verdict, full);
  }
  return descriptor;
}

template <typename Perform>
FILE* openStream(const char* path, Perform perform) {
  if (!active())
    return perform();
  watched("open", AT_FDCWD, path);
  const std::string full = fullPath(AT_FDCWD, path);
  const Verdict verdict = judge(Call::open, full);
  if (verdict == Verdict::fail) {
    errno = rule().error(Call::open);
    return nullptr;
  }
  FILE* stream = perform();
  if (stream != nullptr) {
    remember(fileno(stream), full);
    signalAfter(verdict, full);
  }
  return stream;
}

bool needsMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// The third argument of open, read only where the caller had to pass one.
#define MODE_ARGUMENT(mode, flags)                                                                 \
  mode_t mode = 0;                                                                                 \
  if (needsMode(flags)) {                                                                          \
    va_list arguments;                                                                             \
    va_start(arguments, flags);                                                                    \
    mode = va_arg(arguments, mode_t);                                                              \
    va_end(arguments);                                                                             \
  }

template <typename Perform>
auto metadataCall(Call call, int descriptor, Perform perform) -> decltype(perform()) {
  if (!rule().covers(call))
    return perform();
  const std::string path = pathOf(descriptor);
  const Verdict verdict = judge(call, path);
  if (verdict == Verdict::fail)
    return failWith(rule().error(call));
  const auto result = perform();
  if (result >= 0)
    signalAfter(verdict, path);
  return result;
}

// A call about a path: rename (its destination), unlink, stat or readlink.
template <typename Perform>
auto pathCall(Call call, int directory, const char* destination, Perform perform)
    -> decltype(perform()) {
  watched(call == Call::rename     ? "rename"
          : call == Call::stat     ? "stat"
          : call == Call::readlink ? "readlink"
                                   : "unlink",
          directory, destination);
  if (!rule().covers(call))
    return perform();
  const std::string path = fullPath(directory, destination);
  const Verdict verdict = judge(call, path, directory, destination);
  if (verdict == Verdict::fail)
    return failWith(rule().error(call));
  const auto result = perform();
  if (result >= 0)
    signalAfter(verdict, path);
  return result;
}

// Where a read on `descriptor` starts: its offset, or for a pipe or a
// device the bytes read from it so far.
unsigned long long readOffset(int descriptor) {
  const ErrnoKept kept;
  const off64_t offset = lseek64(descriptor, 0, SEEK_CUR);
  return offset >= 0 ? static_cast<unsigned long long>(offset) : bytesRead(descriptor);
}

ssize_t readDescriptor(int descriptor, void* buffer, size_t bytes) {
  static const auto read = NEXT(read);
  if (read == nullptr)
    return missingCall();
  const Rule& r = rule();
  if (!r.covers(Call::read))
    return read(descriptor, buffer, bytes);
  const std::string path = pathOf(descriptor);
  if (r.action == Action::eioAt) {
    if (!matches(Call::read, path))
      return read(descriptor, buffer, bytes);
    const unsigned long long offset = readOffset(descriptor);
    if (offset >= r.offset) {
      if (!firedBefore(Call::read))
        note(path);
      return failWith(EIO);
    }
    if (bytes > r.offset - offset)
      bytes = static_cast<size_t>(r.offset - offset);
    const ssize_t got = read(descriptor, buffer, bytes);
    if (got > 0) {
      const ErrnoKept kept;
      countRead(descriptor, static_cast<unsigned long long>(got));
    }
    return got;
  }
  const Verdict verdict = judge(Call::read, path);
  if (verdict == Verdict::fail)
    return failWith(r.error(Call::read));
  const ssize_t got = read(descriptor, buffer, bytes);
  if (got >= 0)
    signalAfter(verdict, path);
  return got;
}

size_t readStream(void* buffer, size_t size, size_t count, FILE* stream) {
  static const auto fread = NEXT(fread);
  if (fread == nullptr) {
    errno = ENOSYS;
    return 0;
  }
  const Rule& r = rule();
  if (!r.covers(Call::read))
    return fread(buffer, size, count, stream);
  const int descriptor = fileno(stream);
  const std::string path = pathOf(descriptor);
  if (r.action == Action::eioAt) {
    size_t wanted = 0;
    if (!matches(Call::read, path) || size == 0 || count == 0 ||
        __builtin_mul_overflow(size, count, &wanted))
      return fread(buffer, size, count, stream);
    unsigned long long offset = 0;
    {
      const ErrnoKept kept;
      const off64_t at = ftello64(stream);
      offset = at >= 0 ? static_cast<unsigned long long>(at) : bytesRead(descriptor);
    }
    const unsigned long long before = offset < r.offset ? r.offset - offset : 0;
    if (wanted <= before) {
      const size_t got = fread(buffer, size, count, stream);
      const ErrnoKept kept;
      countRead(descriptor, static_cast<unsigned long long>(got) * size);
      return got;
    }
    // Up to the offset, and there the error, as a read that fails part
    // way leaves a stream.
    const size_t got = before == 0 ? 0 : fread(buffer, 1, static_cast<size_t>(before), stream);
    {
      const ErrnoKept kept;
      countRead(descriptor, got);
    }
    if (got == before) {
      if (!firedBefore(Call::read))
        note(path);
      markFailed(stream);
      errno = EIO;
    }
    return got / size;
  }
  const Verdict verdict = judge(Call::read, path);
  if (verdict == Verdict::fail) {
    markFailed(stream);
    errno = r.error(Call::read);
    return 0;
  }
  const size_t got = fread(buffer, size, count, stream);
  if (!ferror(stream))
    signalAfter(verdict, path);
  return got;
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  MODE_ARGUMENT(mode, flags)
  static const OpenCall call = realOpen();
  return openDescriptor(AT_FDCWD, path,
                        [&] { return call ? call(path, flags, mode) : missingCall(); });
}

int open64(const char* path, int flags, ...) {
  MODE_ARGUMENT(mode, flags)
  static const auto call = NEXT(open64);
  return openDescriptor(AT_FDCWD, path,
                        [&] { return call ? call(path, flags, mode) : missingCall(); });
}

int openat(int directory, const char* path, int flags, ...) {
  MODE_ARGUMENT(mode, flags)
  static const auto call = NEXT(openat);
  return openDescriptor(directory, path,
                        [&] { return call ? call(directory, path, flags, mode) : missingCall(); });
}

int openat64(int directory, const char* path, int flags, ...) {
  MODE_ARGUMENT(mode, flags)
  static const auto call = NEXT(openat64);
  return openDescriptor(directory, path,
                        [&] { return call ? call(directory, path, flags, mode) : missingCall(); });
}

int __open_2(const char* path, int flags) {
  static const auto call = NEXT(__open_2);
  return openDescriptor(AT_FDCWD, path, [&] { return call ? call(path, flags) : missingCall(); });
}

int __open64_2(const char* path, int flags) {
  static const auto call = NEXT(__open64_2);
  return openDescriptor(AT_FDCWD, path, [&] { return call ? call(path, flags) : missingCall(); });
}

int __openat_2(int directory, const char* path, int flags) {
  static const auto call = NEXT(__openat_2);
  return openDescriptor(directory, path,
                        [&] { return call ? call(directory, path, flags) : missingCall(); });
}

int __openat64_2(int directory, const char* path, int flags) {
  static const auto call = NEXT(__openat64_2);
  return openDescriptor(directory, path,
                        [&] { return call ? call(directory, path, flags) : missingCall(); });
}

int creat(const char* path, mode_t mode) {
  static const auto call = NEXT(creat);
  return openDescriptor(AT_FDCWD, path, [&] { return call ? call(path, mode) : missingCall(); });
}

int creat64(const char* path, mode_t mode) {
  static const auto call = NEXT(creat64);
  return openDescriptor(AT_FDCWD, path, [&] { return call ? call(path, mode) : missingCall(); });
}

FILE* fopen(const char* path, const char* mode) {
  static const auto call = NEXT(fopen);
  return openStream(path, [&]() -> FILE* {
    if (call != nullptr)
      return call(path, mode);
    errno = ENOSYS;
    return nullptr;
  });
}

FILE* fopen64(const char* path, const char* mode) {
  static const auto call = NEXT(fopen64);
  return openStream(path, [&]() -> FILE* {
    if (call != nullptr)
      return call(path, mode);
    errno = ENOSYS;
    return nullptr;
  });
}

int close(int descriptor) {
  static const CloseCall call = realClose();
  if (call == nullptr)
    return missingCall();
  const int result = call(descriptor);
  forget(descriptor);
  return result;
}

ssize_t write(int descriptor, const void* buffer, size_t bytes) {
  static const WriteCall call = realWrite();
  if (call == nullptr)
    return missingCall();
  if (!rule().covers(Call::write))
    return call(descriptor, buffer, bytes);
  const std::string path = pathOf(descriptor);
  const Verdict verdict = judge(Call::write, path);
  if (verdict == Verdict::fail)
    return failWith(rule().error(Call::write));
  const ssize_t wrote = call(descriptor, buffer, bytes);
  if (wrote >= 0)
    signalAfter(verdict, path);
  return wrote;
}

size_t fwrite(const void* __restrict buffer, size_t size, size_t count, FILE* __restrict stream) {
  static const auto call = NEXT(fwrite);
  if (call == nullptr) {
    errno = ENOSYS;
    return 0;
  }
  if (!rule().covers(Call::write))
    return call(buffer, size, count, stream);
  const std::string path = pathOf(fileno(stream));
  const Verdict verdict = judge(Call::write, path);
  if (verdict == Verdict::fail) {
    markFailed(stream);
    errno = rule().error(Call::write);
    return 0;
  }
  const size_t wrote = call(buffer, size, count, stream);
  if (wrote == count)
    signalAfter(verdict, path);
  return wrote;
}

int fflush(FILE* stream) {
  static const auto call = NEXT(fflush);
  if (call == nullptr)
    return missingCall();
  if (!rule().covers(Call::fflush) || stream == nullptr)
    return call(stream);
  const std::string path = pathOf(fileno(stream));
  const Verdict verdict = judge(Call::fflush, path);
  const int result = call(stream);
  if (verdict == Verdict::fail) {
    markFailed(stream);
    errno = rule().error(Call::fflush);
    return EOF;
  }
  if (result == 0)
    signalAfter(verdict, path);
  return result;
}

int fclose(FILE* stream) {
  static const auto call = NEXT(fclose);
  if (call == nullptr)
    return missingCall();
  if (!active())
    return call(stream);
  const int descriptor = fileno(stream);
  const std::string path = pathOf(descriptor);
  const Verdict verdict = judge(Call::fclose, path);
  const int result = call(stream);
  forget(descriptor);
  if (verdict == Verdict::fail) {
    // Closed all the same, as a file system that reports a deferred write
    // error at the close leaves it.
    errno = rule().error(Call::fclose);
    return EOF;
  }
  if (result == 0)
    signalAfter(verdict, path);
  return result;
}

int fchmod(int descriptor, mode_t mode) noexcept {
  static const auto call = NEXT(fchmod);
  return metadataCall(Call::fchmod, descriptor,
                      [&] { return call ? call(descriptor, mode) : missingCall(); });
}

int fchown(int descriptor, uid_t owner, gid_t group) noexcept {
  static const auto call = NEXT(fchown);
  return metadataCall(Call::fchown, descriptor,
                      [&] { return call ? call(descriptor, owner, group) : missingCall(); });
}

int fsetxattr(int descriptor, const char* name, const void* value, size_t size,
              int flags) noexcept {
  static const auto call = NEXT(fsetxattr);
  return metadataCall(Call::fsetxattr, descriptor, [&] {
    return call ? call(descriptor, name, value, size, flags) : missingCall();
  });
}

ssize_t fgetxattr(int descriptor, const char* name, void* value, size_t size) noexcept {
  static const auto call = NEXT(fgetxattr);
  return metadataCall(Call::fgetxattr, descriptor, [&]() -> ssize_t {
    return call ? call(descriptor, name, value, size) : missingCall();
  });
}

int fremovexattr(int descriptor, const char* name) noexcept {
  static const auto call = NEXT(fremovexattr);
  return metadataCall(Call::fremovexattr, descriptor,
                      [&] { return call ? call(descriptor, name) : missingCall(); });
}

ssize_t flistxattr(int descriptor, char* list, size_t size) noexcept {
  static const auto call = NEXT(flistxattr);
  return metadataCall(Call::flistxattr, descriptor, [&]() -> ssize_t {
    return call ? call(descriptor, list, size) : missingCall();
  });
}

int ftruncate(int descriptor, off_t length) noexcept {
  static const auto call = NEXT(ftruncate);
  return metadataCall(Call::ftruncate, descriptor,
                      [&] { return call ? call(descriptor, length) : missingCall(); });
}

int ftruncate64(int descriptor, off64_t length) noexcept {
  static const auto call = NEXT(ftruncate64);
  return metadataCall(Call::ftruncate, descriptor,
                      [&] { return call ? call(descriptor, length) : missingCall(); });
}

int flock(int descriptor, int operation) noexcept {
  static const auto call = NEXT(flock);
  return metadataCall(Call::flock, descriptor,
                      [&] { return call ? call(descriptor, operation) : missingCall(); });
}

int rename(const char* from, const char* to) noexcept {
  static const auto call = NEXT(rename);
  watched("rename", AT_FDCWD, from);
  return pathCall(Call::rename, AT_FDCWD, to,
                  [&] { return call ? call(from, to) : missingCall(); });
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) noexcept {
  static const auto call = NEXT(renameat);
  watched("rename", fromDirectory, from);
  return pathCall(Call::rename, toDirectory, to, [&] {
    return call ? call(fromDirectory, from, toDirectory, to) : missingCall();
  });
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
              unsigned int flags) noexcept {
  static const auto call = NEXT(renameat2);
  watched("rename", fromDirectory, from);
  return pathCall(Call::rename, toDirectory, to, [&] {
    return call ? call(fromDirectory, from, toDirectory, to, flags) : missingCall();
  });
}

ssize_t readlink(const char* path, char* text, size_t size) noexcept {
  static const auto call = NEXT(readlink);
  return pathCall(Call::readlink, AT_FDCWD, path,
                  [&]() -> ssize_t { return call ? call(path, text, size) : missingCall(); });
}

ssize_t readlinkat(int directory, const char* path, char* text, size_t size) noexcept {
  static const auto call = NEXT(readlinkat);
  return pathCall(Call::readlink, directory, path, [&]() -> ssize_t {
    return call ? call(directory, path, text, size) : missingCall();
  });
}

int unlink(const char* path) noexcept {
  static const auto call = NEXT(unlink);
  return pathCall(Call::unlink, AT_FDCWD, path, [&] { return call ? call(path) : missingCall(); });
}

int unlinkat(int directory, const char* path, int flags) noexcept {
  static const auto call = NEXT(unlinkat);
  return pathCall(Call::unlink, directory, path,
                  [&] { return call ? call(directory, path, flags) : missingCall(); });
}

int fstatat(int directory, const char* path, struct stat* info, int flags) noexcept {
  static const auto call = NEXT(fstatat);
  return pathCall(Call::stat, directory, path,
                  [&] { return call ? call(directory, path, info, flags) : missingCall(); });
}

int fstatat64(int directory, const char* path, struct stat64* info, int flags) noexcept {
  static const auto call = NEXT(fstatat64);
  return pathCall(Call::stat, directory, path,
                  [&] { return call ? call(directory, path, info, flags) : missingCall(); });
}

// Copies of descriptors are about the path of the original.
int duplicated(int original, int copy) {
  if (copy >= 0 && active()) {
    const std::string path = pathOf(original);
    if (!path.empty())
      remember(copy, path);
  }
  return copy;
}

int fcntl(int descriptor, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*); // as glibc reads it
  va_end(arguments);
  static const auto call = NEXT(fcntl);
  if (command != F_DUPFD && command != F_DUPFD_CLOEXEC)
    return call ? call(descriptor, command, argument) : missingCall();
  return duplicated(descriptor, metadataCall(Call::dup, descriptor, [&] {
                      return call ? call(descriptor, command, argument) : missingCall();
                    }));
}

int fcntl64(int descriptor, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  static const auto call = NEXT(fcntl64);
  if (command != F_DUPFD && command != F_DUPFD_CLOEXEC)
    return call ? call(descriptor, command, argument) : missingCall();
  return duplicated(descriptor, metadataCall(Call::dup, descriptor, [&] {
                      return call ? call(descriptor, command, argument) : missingCall();
                    }));
}

int dup(int descriptor) noexcept {
  static const auto call = NEXT(dup);
  return duplicated(descriptor, metadataCall(Call::dup, descriptor, [&] {
                      return call ? call(descriptor) : missingCall();
                    }));
}

int dup2(int descriptor, int copy) noexcept {
  static const auto call = NEXT(dup2);
  return duplicated(descriptor, metadataCall(Call::dup, descriptor, [&] {
                      return call ? call(descriptor, copy) : missingCall();
                    }));
}

int dup3(int descriptor, int copy, int flags) noexcept {
  static const auto call = NEXT(dup3);
  return duplicated(descriptor, metadataCall(Call::dup, descriptor, [&] {
                      return call ? call(descriptor, copy, flags) : missingCall();
                    }));
}

// Calls that name a path and are only watched (see COFF2QZ_WATCH).
#define WATCHED(name, kind, directory, path, parameters, arguments)                                \
  int name parameters noexcept {                                                                   \
    static const auto call = NEXT(name);                                                           \
    watched(kind, directory, path);                                                                \
    return call ? call arguments : missingCall();                                                  \
  }

WATCHED(stat, "stat", AT_FDCWD, path, (const char* path, struct stat* info), (path, info))
WATCHED(stat64, "stat", AT_FDCWD, path, (const char* path, struct stat64* info), (path, info))
WATCHED(lstat, "stat", AT_FDCWD, path, (const char* path, struct stat* info), (path, info))
WATCHED(lstat64, "stat", AT_FDCWD, path, (const char* path, struct stat64* info), (path, info))
WATCHED(statx, "stat", directory, path,
        (int directory, const char* path, int flags, unsigned mask, struct statx* info),
        (directory, path, flags, mask, info))
WATCHED(truncate, "truncate", AT_FDCWD, path, (const char* path, off_t size), (path, size))
WATCHED(truncate64, "truncate", AT_FDCWD, path, (const char* path, off64_t size), (path, size))
WATCHED(chmod, "chmod", AT_FDCWD, path, (const char* path, mode_t mode), (path, mode))
WATCHED(fchmodat, "chmod", directory, path,
        (int directory, const char* path, mode_t mode, int flags), (directory, path, mode, flags))
WATCHED(chown, "chown", AT_FDCWD, path, (const char* path, uid_t owner, gid_t group),
        (path, owner, group))
WATCHED(lchown, "chown", AT_FDCWD, path, (const char* path, uid_t owner, gid_t group),
        (path, owner, group))
WATCHED(fchownat, "chown", directory, path,
        (int directory, const char* path, uid_t owner, gid_t group, int flags),
        (directory, path, owner, group, flags))
WATCHED(access, "access", AT_FDCWD, path, (const char* path, int mode), (path, mode))
WATCHED(faccessat, "access", directory, path,
        (int directory, const char* path, int mode, int flags), (directory, path, mode, flags))
WATCHED(link, "link", AT_FDCWD, from, (const char* from, const char* to), (from, to))
WATCHED(linkat, "link", fromDirectory, from,
        (int fromDirectory, const char* from, int toDirectory, const char* to, int flags),
        (fromDirectory, from, toDirectory, to, flags))
WATCHED(removexattr, "xattr", AT_FDCWD, path, (const char* path, const char* name), (path, name))
WATCHED(lremovexattr, "xattr", AT_FDCWD, path, (const char* path, const char* name), (path, name))
WATCHED(setxattr, "xattr", AT_FDCWD, path,
        (const char* path, const char* name, const void* value, size_t size, int flags),
        (path, name, value, size, flags))
WATCHED(lsetxattr, "xattr", AT_FDCWD, path,
        (const char* path, const char* name, const void* value, size_t size, int flags),
        (path, name, value, size, flags))

// The same for calls that return a size.
#define WATCHED_SIZE(name, kind, directory, path, parameters, arguments)                           \
  ssize_t name parameters noexcept {                                                               \
    static const auto call = NEXT(name);                                                           \
    watched(kind, directory, path);                                                                \
    return call ? call arguments : missingCall();                                                  \
  }

WATCHED_SIZE(listxattr, "xattr", AT_FDCWD, path, (const char* path, char* list, size_t size),
             (path, list, size))
WATCHED_SIZE(llistxattr, "xattr", AT_FDCWD, path, (const char* path, char* list, size_t size),
             (path, list, size))
WATCHED_SIZE(getxattr, "xattr", AT_FDCWD, path,
             (const char* path, const char* name, void* value, size_t size),
             (path, name, value, size))
WATCHED_SIZE(lgetxattr, "xattr", AT_FDCWD, path,
             (const char* path, const char* name, void* value, size_t size),
             (path, name, value, size))

ssize_t read(int descriptor, void* buffer, size_t bytes) {
  return readDescriptor(descriptor, buffer, bytes);
}

ssize_t __read_chk(int descriptor, void* buffer, size_t bytes, size_t bufferBytes) {
  static const auto call = NEXT(__read_chk);
  // glibc's own check ends the program.
  if (bytes > bufferBytes && call != nullptr)
    return call(descriptor, buffer, bytes, bufferBytes);
  return readDescriptor(descriptor, buffer, bytes);
}

size_t fread(void* __restrict buffer, size_t size, size_t count, FILE* __restrict stream) {
  return readStream(buffer, size, count, stream);
}

size_t __fread_chk(void* __restrict buffer, size_t bufferBytes, size_t size, size_t count,
                   FILE* __restrict stream) {
  static const auto call = NEXT(__fread_chk);
  size_t bytes = 0;
  if ((__builtin_mul_overflow(size, count, &bytes) || bytes > bufferBytes) && call != nullptr)
    return call(buffer, bufferBytes, size, count, stream);
  return readStream(buffer, size, count, stream);
}

} // extern "C"
