/*
 * Wraps POSIX file calls so that a failure comes back as false or an empty optional, with an Error
 * built by fileErrorFromErrno. The standard directories hang off one home directory, either an
 * override or a path worked out from the environment. Backup and protection marks go into extended
 * attributes, or into a process-wide table where those are unsupported. That table, the override,
 * the group containers and the fault hook share one State behind a mutex. writeFileAtomically
 * fills a locked temporary file beside the target and renames it into place, after clearing
 * temporaries that dead writers left.
 */
#include "platform/file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bundle.h"
#include "platform/thread_annotations.h"

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(FileManager, Object, "NSFileManager")

namespace {

// These names are stored on the files themselves, so changing one would lose sight of marks
// already written.
constexpr const char* kExcludedAttribute = "user.qvtcore.excluded-from-backup";
constexpr const char* kProtectionAttribute = "user.qvtcore.file-protection";

// The process-wide settings and records of the file manager.
struct State {
  platform::Mutex mutex;
  // Unset means homeDirectory works out the default on each call.
  std::optional<std::string> homeOverride PLATFORM_GUARDED_BY(mutex);
  std::map<std::string, std::string> groupContainers PLATFORM_GUARDED_BY(mutex);
  detail::AtomicWriteFaultHook faultHook PLATFORM_GUARDED_BY(mutex);
  // Where a file system keeps no extended attributes, the recorded attributes
  // live here for the life of the process, by device and inode.
  std::map<std::pair<dev_t, ino_t>, std::map<std::string, std::string>> recordedAttributes PLATFORM_GUARDED_BY(mutex);
};

// The function-local static is built on first use, in a thread-safe way, so callers do not depend
// on static initialization order.
State& state() {
  static State s;
  return s;
}

// Adds a slash only where one is needed: "/" and "x" give "/x", and an empty first part gives the
// second unchanged.
std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

// Works on the text alone: "a/b" gives "a", "/b" gives "/" and "b" gives ".".
std::string parentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Tries XDG_DATA_HOME, then HOME, then the password database, then "/". With HOME=/home/u, no
// XDG_DATA_HOME and the identifier org.example.app, the result is
// /home/u/.local/share/qvtcore/org.example.app. Relative values in either variable are ignored, as
// they would tie the home to the working directory.
std::string defaultHome() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string h = home && *home == '/' ? home : "";
    if (h.empty()) {
      if (struct passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    if (h.empty()) h = "/";
    base = joinPath(h, ".local/share");
  }
  std::string name = Bundle::mainBundle()->bundleIdentifier().value_or("");
  // Without a bundle identifier, the executable's file name keeps programs apart.
  if (name.empty()) {
    std::error_code ec;
    name = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  }
  // The name must stay a single path component, so "a/b" becomes "a_b".
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  // "." and ".." would resolve to the shared qvtcore directory or its parent instead of a
  // directory of its own.
  if (name.empty() || name == "." || name == "..") name = "default";
  return joinPath(joinPath(base, "qvtcore"), name);
}

// Returns false so that a failing function can report and return in one statement. The errno value
// arrives by value, before building the Error can disturb errno.
bool setError(Error* error, int errnoValue, const std::string& path, bool writing) {
  platform::setError(error, fileErrorFromErrno(errnoValue, path, writing));
  return false;
}

// A write may accept fewer bytes than asked, so the loop advances past what was taken. On failure
// errno is left for the caller to read.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Follows symbolic links, as setxattr and getxattr do, so the in-memory record and the extended
// attribute describe the same file.
bool fileIdentity(const std::string& path, std::pair<dev_t, ino_t>* id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

// EPERM is included because Linux gives it for user attributes on files that are neither regular
// files nor directories.
bool xattrUnsupported(int e) { return e == ENOTSUP || e == EOPNOTSUPP || e == EPERM; }

// Sets the attribute when a value is given and removes it otherwise, trying the file system first
// and the in-memory table second.
bool recordAttribute(const std::string& path, const char* name, const std::optional<std::string>& value,
                     Error* error) {
  std::pair<dev_t, ino_t> id;
  if (!fileIdentity(path, &id)) return setError(error, errno, path, true);
  int rc = value ? ::setxattr(path.c_str(), name, value->data(), value->size(), 0) : ::removexattr(path.c_str(), name);
  // Saved at once, since the calls that follow may change errno.
  int e = errno;
  State& st = state();
  platform::MutexLock lock(st.mutex);
  // Removing an attribute that is not there counts as success. The in-memory copy is dropped too,
  // or a stale value could reappear once the attribute is gone.
  if (rc == 0 || (!value && e == ENODATA)) {
    st.recordedAttributes[id].erase(name);
    return true;
  }
  if (!xattrUnsupported(e)) return setError(error, e, path, true);
  if (value) {
    st.recordedAttributes[id][name] = *value;
  } else {
    st.recordedAttributes[id].erase(name);
  }
  return true;
}

// The extended attribute wins; the in-memory table is consulted only when it cannot be read.
// Nullopt also covers a path that cannot be examined.
std::optional<std::string> recordedAttribute(const std::string& path, const char* name) {
  char buf[256];
  ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
  if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
  std::pair<dev_t, ino_t> id;
  if (!fileIdentity(path, &id)) return std::nullopt;
  State& st = state();
  platform::MutexLock lock(st.mutex);
  auto it = st.recordedAttributes.find(id);
  if (it == st.recordedAttributes.end()) return std::nullopt;
  auto attr = it->second.find(name);
  if (attr == it->second.end()) return std::nullopt;
  return attr->second;
}

}  // namespace

// Picks the code from errno and the direction of the access: EROFS gives
// kFileWriteNoPermissionError when writing and 257 when reading. ENOENT and the out-of-space
// values ignore the direction. The exact errno survives as the code of the underlying POSIX error.
Error fileErrorFromErrno(int errnoValue, const std::string& path, bool writing) {
  std::int64_t code;
  switch (errnoValue) {
    case ENOENT: code = kFileNoSuchFileError; break;
    case EACCES:
    case EPERM:
    case EROFS: code = writing ? kFileWriteNoPermissionError : 257; break;
    case ENOSPC:
    case EDQUOT: code = kFileWriteOutOfSpaceError; break;
    case EEXIST:
    case ENOTDIR: code = writing ? kFileWriteFileExistsError : kFileReadUnknownError; break;
    default: code = writing ? kFileWriteUnknownError : kFileReadUnknownError; break;
  }
  Error underlying(kPOSIXErrorDomain, errnoValue, {{kLocalizedDescriptionKey, std::string(std::strerror(errnoValue))}});
  return Error(kCocoaErrorDomain, code, {{"NSFilePath", path}}, underlying);
}

Ref<FileManager> FileManager::defaultManager() {
  static Ref<FileManager> manager = make<FileManager>();
  return manager;
}

void FileManager::setHomeDirectory(std::optional<std::string> path) {
  State& st = state();
  platform::MutexLock lock(st.mutex);
  st.homeOverride = std::move(path);
}

// The lock covers only the copy of the override; the environment, password and bundle lookups run
// after it is released.
std::string FileManager::homeDirectory() {
  {
    State& st = state();
    platform::MutexLock lock(st.mutex);
    if (st.homeOverride) return *st.homeOverride;
  }
  return defaultHome();
}

// The create flag does not apply to Temporary, which is made and checked on every call because its
// ownership and mode matter. For the others, false returns the path without touching the disk.
std::optional<std::string> FileManager::directoryPath(SearchPathDirectory kind, bool create, Error* error) const {
  std::string home = homeDirectory();
  std::string path;
  switch (kind) {
    case SearchPathDirectory::Library: path = joinPath(home, "Library"); break;
    case SearchPathDirectory::Caches: path = joinPath(home, "Library/Caches"); break;
    case SearchPathDirectory::ApplicationSupport: path = joinPath(home, "Library/Application Support"); break;
    case SearchPathDirectory::Preferences: path = joinPath(home, "Library/Preferences"); break;
    case SearchPathDirectory::Documents: path = joinPath(home, "Documents"); break;
    case SearchPathDirectory::Temporary: path = joinPath(home, "tmp"); break;
  }
  if (kind == SearchPathDirectory::Temporary) {
    if (!createDirectoryAtPath(home, true, error)) return std::nullopt;
    // EEXIST is accepted here because the checks below decide whether the existing entry will do.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      setError(error, errno, path, true);
      return std::nullopt;
    }
    // Whatever is there must be our own private directory, not something
    // (or a link to something) another user prepared.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // With these flags a symbolic link or a non-directory fails as ELOOP or ENOTDIR; both are
      // reported as a permission failure.
      setError(error, errno == ELOOP || errno == ENOTDIR ? EACCES : errno, path, true);
      return std::nullopt;
    }
    struct stat st;
    // Checks go through the open descriptor, so swapping the name meanwhile cannot change what is
    // examined. Ownership is tested first, and group or other permission bits are then removed:
    // 0755 becomes 0700.
    bool ok = ::fstat(fd, &st) == 0 && st.st_uid == geteuid() && ((st.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0);
    ::close(fd);
    if (!ok) {
      setError(error, EACCES, path, true);
      return std::nullopt;
    }
    return path;
  }
  if (create && !createDirectoryAtPath(path, true, error)) return std::nullopt;
  return path;
}

// Follows links, so a dangling link counts as absent. The out-parameter is written only when the
// path exists.
bool FileManager::fileExistsAtPath(const std::string& path, bool* isDirectory) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool FileManager::createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, Error* error,
                                        mode_t mode) const {
  if (path.empty()) return setError(error, ENOENT, path, true);
  std::vector<std::string> toCreate;
  if (withIntermediateDirectories) {
    // The search starts at 1 to pass over a leading slash: "/a/b/c" queues "/a" and "/a/b", and
    // the full path is added afterwards.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      toCreate.push_back(path.substr(0, slash));
    }
  }
  toCreate.push_back(path);
  for (const std::string& dir : toCreate) {
    // A doubled slash queues a prefix such as "a/", whose directory was already queued as "a".
    if (dir.empty() || dir.back() == '/') continue;
    // EEXIST lets existing parents pass, as well as directories another process creates at the
    // same moment.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return setError(error, errno, dir, true);
  }
  bool isDirectory = false;
  // EEXIST above may have meant a plain file, so the final path must prove to be a directory. A
  // link to a directory passes.
  if (!fileExistsAtPath(path, &isDirectory) || !isDirectory) {
    return setError(error, isDirectory ? ENOENT : EEXIST, path, true);
  }
  return true;
}

bool FileManager::removeItemAtPath(const std::string& path, Error* error) const {
  struct stat st;
  // remove_all treats a missing path as success, so absence is detected here. Using lstat lets a
  // dangling link be removed.
  if (::lstat(path.c_str(), &st) != 0) return setError(error, errno, path, true);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return setError(error, ec.value(), path, true);
  return true;
}

std::optional<std::vector<std::string>> FileManager::contentsOfDirectoryAtPath(const std::string& path,
                                                                               Error* error) const {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    setError(error, errno, path, false);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool FileManager::moveItemAtPath(const std::string& from, const std::string& to, Error* error) const {
  // An existing file at the target is replaced. A move across file systems fails with EXDEV,
  // reported as kFileWriteUnknownError, because nothing is copied.
  if (::rename(from.c_str(), to.c_str()) != 0) return setError(error, errno, from, true);
  return true;
}

// Reads until end of file instead of relying on a reported size, so files whose size is unknown or
// changing still work. An empty file gives empty Bytes, not nullopt.
std::optional<Bytes> FileManager::contentsAtPath(const std::string& path, Error* error) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    setError(error, errno, path, false);
    return std::nullopt;
  }
  std::vector<std::uint8_t> data;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      setError(error, e, path, false);
      return std::nullopt;
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return Bytes(std::move(data));
}

// Describes a symbolic link itself, not its target. The modification time joins seconds and
// nanoseconds: 10 s and 500000000 ns give 10.5.
std::optional<Dictionary> FileManager::attributesOfItemAtPath(const std::string& path, Error* error) const {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    setError(error, errno, path, false);
    return std::nullopt;
  }
  const char* type = S_ISREG(st.st_mode)   ? kFileTypeRegular
                     : S_ISDIR(st.st_mode) ? kFileTypeDirectory
                     : S_ISLNK(st.st_mode) ? kFileTypeSymbolicLink
                                           : kFileTypeUnknown;
  Dictionary attributes{
      {kFileSize, static_cast<std::int64_t>(st.st_size)},
      {kFileType, type},
      {kFileModificationDate, Date{static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9}},
      {kFilePosixPermissions, static_cast<std::int64_t>(st.st_mode & 07777)},
  };
  // The key is present only when a protection value was recorded.
  if (auto protection = fileProtection(path)) attributes[kFileProtectionKey] = *protection;
  return attributes;
}

// Applies permissions, then date, then protection, and stops at the first failure; changes already
// made stay. Keys other than these three are ignored.
bool FileManager::setAttributes(const Dictionary& attributes, const std::string& path, Error* error) const {
  if (auto it = attributes.find(kFilePosixPermissions); it != attributes.end()) {
    auto mode = it->second.integerValue();
    if (!mode || ::chmod(path.c_str(), static_cast<mode_t>(*mode & 07777)) != 0) {
      // A value that is not an integer never reaches chmod, so errno would be meaningless and
      // EINVAL stands in.
      return setError(error, mode ? errno : EINVAL, path, true);
    }
  }
  if (auto it = attributes.find(kFileModificationDate); it != attributes.end()) {
    const Date* date = it->second.date();
    if (!date) return setError(error, EINVAL, path, true);
    // Rounding down keeps the nanoseconds non-negative, as utimensat requires: -1.25 becomes -2
    // seconds plus 750000000 ns.
    double whole = std::floor(date->secondsSince1970);
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(whole);
    times[1].tv_nsec = static_cast<long>((date->secondsSince1970 - whole) * 1e9);
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return setError(error, errno, path, true);
  }
  if (auto it = attributes.find(kFileProtectionKey); it != attributes.end()) {
    const std::string* protection = it->second.string();
    if (!protection) return setError(error, EINVAL, path, true);
    if (!setFileProtection(path, *protection, error)) return false;
  }
  return true;
}

std::optional<Dictionary> FileManager::attributesOfFileSystemForPath(const std::string& path, Error* error) const {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) {
    setError(error, errno, path, false);
    return std::nullopt;
  }
  // Both counts are in units of f_frsize, and widening first avoids overflow where the fields are
  // narrower. Free space uses f_bavail, which leaves out blocks reserved for privileged users.
  auto size = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  auto free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  // Values are signed 64-bit; no file system comes near the limit.
  return Dictionary{{kFileSystemSize, static_cast<std::int64_t>(size)},
                    {kFileSystemFreeSize, static_cast<std::int64_t>(free)}};
}

void FileManager::setContainerPathForApplicationGroup(const std::string& group, std::optional<std::string> path) {
  State& st = state();
  platform::MutexLock lock(st.mutex);
  if (path) {
    st.groupContainers[group] = *path;
  } else {
    st.groupContainers.erase(group);
  }
}

std::optional<std::string> FileManager::containerPathForApplicationGroup(const std::string& group) const {
  // Copied out so that the mutex is not held while directories are created.
  std::string path;
  {
    State& st = state();
    platform::MutexLock lock(st.mutex);
    auto it = st.groupContainers.find(group);
    if (it == st.groupContainers.end()) return std::nullopt;
    path = it->second;
  }
  // The container is created on lookup, private to the user. Failure gives the same nullopt as an
  // unregistered group.
  if (!createDirectoryAtPath(path, true, nullptr, 0700)) return std::nullopt;
  return path;
}

bool FileManager::setExcludedFromBackup(const std::string& path, bool excluded, Error* error) const {
  // Exclusion is marked by the attribute's presence with "1"; clearing it removes the attribute
  // instead of storing another value.
  return recordAttribute(path, kExcludedAttribute, excluded ? std::optional<std::string>("1") : std::nullopt, error);
}

bool FileManager::isExcludedFromBackup(const std::string& path) const {
  // A missing attribute is an empty optional, which compares unequal to "1".
  return recordedAttribute(path, kExcludedAttribute) == "1";
}

bool FileManager::setFileProtection(const std::string& path, const std::string& protection, Error* error) const {
  return recordAttribute(path, kProtectionAttribute, protection, error);
}

std::optional<std::string> FileManager::fileProtection(const std::string& path) const {
  return recordedAttribute(path, kProtectionAttribute);
}

namespace {

// Temporary files of `name` ("." + name + "." + six characters) that no
// writer holds: a writer keeps its temporary file locked until it is renamed,
// so an unlocked one was left by a writer that died.
void removeStaleTemporaries(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const std::string prefix = "." + name + ".";
  std::vector<std::string> candidates;
  // Names are gathered first and unlinked later, so the directory does not change while it is
  // being read.
  while (struct dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    // For "a.txt" the prefix ".a.txt." has 7 characters, so only 13-character entries match.
    if (entry.size() == prefix.size() + 6 && entry.substr(0, prefix.size()) == prefix) {
      candidates.emplace_back(entry);
    }
  }
  ::closedir(d);
  for (const std::string& candidate : candidates) {
    std::string path = joinPath(dir, candidate);
    // O_NONBLOCK keeps a FIFO with a matching name from stalling the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat opened, named;
    // The lock is tried without waiting, so a live writer's file is skipped. The name is compared
    // only once the lock is held, because the file may have been renamed since it was opened and
    // the name may now belong to another.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && named.st_ino == opened.st_ino && named.st_dev == opened.st_dev) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
}

}  // namespace

// Replaces the file at path as a whole: until the rename succeeds, an existing file there stays
// untouched. The result takes the given mode, not the old file's.
bool writeFileAtomically(const std::string& path, const Bytes& contents, mode_t mode, Error* error) {
  std::string dir = parentOf(path);
  // "/x/y.txt" gives "y.txt"; a path ending in a slash gives an empty name and is refused.
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (name.empty()) return setError(error, EISDIR, path, true);
  removeStaleTemporaries(dir, name);
  std::string temp;
  int fd = -1;
  for (;;) {
    // Rebuilt on each round because mkostemp overwrites the X's. The same directory keeps the
    // rename within one file system, and the six X's match the length removeStaleTemporaries looks
    // for.
    temp = joinPath(dir, "." + name + ".XXXXXX");
    fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600: never readable by others while written
    if (fd < 0) return setError(error, errno, path, true);
    // Held until the rename, so that another writer's clean-up leaves it alone.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // That clean-up may have taken the file before the lock did: start again.
    struct stat opened, named;
    if (::fstat(fd, &opened) == 0 && ::lstat(temp.c_str(), &named) == 0 && named.st_ino == opened.st_ino &&
        named.st_dev == opened.st_dev) {
      break;
    }
    ::close(fd);
  }
  // Unlinks while the lock is still held, then closes. The errno value is passed in beforehand, so
  // these calls cannot disturb it.
  auto fail = [&](int e) {
    ::unlink(temp.c_str());
    ::close(fd);
    return setError(error, e, path, true);
  };
  // Copied so that the hook runs without the mutex held.
  detail::AtomicWriteFaultHook hook;
  {
    State& st = state();
    platform::MutexLock lock(st.mutex);
    hook = st.faultHook;
  }
  // A non-zero result simulates a failure midway: for 10 bytes, 5 are written before the temporary
  // file is discarded and the error reported.
  if (int injected = hook ? hook(path) : 0) {
    writeAll(fd, contents.data(), contents.size() / 2);
    return fail(injected);
  }
  // fchmod sets the mode exactly; the umask does not apply.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (!writeAll(fd, contents.data(), contents.size())) return fail(errno);
  // Must come before the rename, or a crash could leave the final name pointing at data that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  // Readers opening the path see either the old file or the complete new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  ::close(fd);  // the data is already durable; this releases the lock
  // Make the rename itself durable; a failure here leaves a complete file.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

namespace detail {
// An empty hook turns fault injection off. A write that has already copied the previous hook still
// uses it.
void setAtomicWriteFaultHook(AtomicWriteFaultHook hook) {
  State& st = state();
  platform::MutexLock lock(st.mutex);
  st.faultHook = std::move(hook);
}
}  // namespace detail

}  // namespace platform
