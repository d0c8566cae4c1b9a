/*
 * Opens, recreates and deletes the SQLite store behind a named disk cache. A descriptor holds the
 * settings and, under its mutex, the storage it opened on first use;
 * storageWithCacheStorageDescriptor does the opening and reports through a flag whether old files
 * had to go. Each descriptor method that deletes a store finishes with runResetHandlerOnce after
 * releasing the mutex, so the handler runs at most once per descriptor. A failed opening shows as
 * a null storage.
 */
#include "base/cache_storage.h"

#include <cstdio>

#include "base/diagnostics.h"
#include "base/file_utilities.h"
#include "platform/class_info.h"
#include "platform/file_manager.h"

PLATFORM_DEFINE_CLASS(QVTCacheStorageDescriptor, platform::Object)
PLATFORM_DEFINE_CLASS(QVTCacheStorage, platform::Object)

namespace {

constexpr const char* kDefaultModelName = "QVTCacheStorage";
constexpr const char* kModelExtension = "momd";

// The path of a file URL, without the trailing slash of a directory URL.
std::optional<std::string> filePath(const platform::Ref<platform::URL>& url) {
  if (!url || !url->isFileURL()) return std::nullopt;
  // "/a/b//" becomes "/a/b", while the root "/" stays as it is because the loop stops at one
  // character.
  std::string path = url->path();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string QVTCachedObject::stringValue() const {
  return "(" + std::to_string(type) + ":" + (name ? *name : std::string("(null)")) + ")";
}

std::string QVTCachedObjectBlob::stringValue() const {
  // Data that is loaded but empty reads "(0 bytes)", which keeps it apart from data not loaded.
  return data ? "(" + std::to_string(data->size()) + " bytes)" : std::string("<fault>");
}

// --- QVTCacheStorageDescriptor ---

platform::Ref<QVTCacheStorageDescriptor> QVTCacheStorageDescriptor::descriptorWithName(
    std::string name, platform::Ref<platform::Bundle> modelBundle, std::optional<std::string> modelName,
    platform::Ref<platform::URL> directory, ResetHandler resetHandler) {
  return platform::Ref<QVTCacheStorageDescriptor>(
      new QVTCacheStorageDescriptor(std::move(name), std::move(modelBundle),
                                    modelName ? std::move(*modelName) : std::string(kDefaultModelName),
                                    std::move(directory), std::move(resetHandler)));
}

QVTCacheStorageDescriptor::QVTCacheStorageDescriptor(std::string name, platform::Ref<platform::Bundle> modelBundle,
                                                     std::string modelName, platform::Ref<platform::URL> directory,
                                                     ResetHandler resetHandler)
    : resetHandler_(std::move(resetHandler)),
      name_(std::move(name)),
      modelBundle_(std::move(modelBundle)),
      modelName_(std::move(modelName)),
      storageDirectory_(std::move(directory)) {}

void QVTCacheStorageDescriptor::runResetHandlerOnce() {
  // The handler is taken out under the lock and called outside it. Two threads arriving together
  // cannot both get it, and a handler that waits for another thread using this descriptor does not
  // block that thread.
  ResetHandler handler;
  {
    platform::RecursiveMutexLock lock(mutex_);
    handler = std::move(resetHandler_);
    // A moved-from std::function is left in an unspecified state, so this assignment is what makes
    // a second call find nothing.
    resetHandler_ = nullptr;
  }
  if (handler) handler();
}

platform::Ref<QVTCacheStorage> QVTCacheStorageDescriptor::cacheStorage() {
  bool didReset = false;
  platform::Ref<QVTCacheStorage> storage;
  {
    platform::RecursiveMutexLock lock(mutex_);
    // The flag records the attempt rather than its success; testing the pointer instead would
    // repeat a failed opening on every call. Threads that arrive during the first opening wait for
    // the lock and then get the same result.
    if (!storageInitialized_) {
      cacheStorage_ = QVTCacheStorage::storageWithCacheStorageDescriptor(this, &didReset);
      storageInitialized_ = true;
    }
    storage = cacheStorage_;
  }
  // didReset is local, so only the call that did the opening sees it set. The storage is already
  // in place here, and a handler that calls cacheStorage() receives it.
  if (didReset) runResetHandlerOnce();
  return storage;
}

void QVTCacheStorageDescriptor::deleteStoreFiles() {
  {
    platform::RecursiveMutexLock lock(mutex_);
    // An open storage has connections to take back before its files go, so it does the deleting
    // itself. Without one, because none was requested or opening failed, removing the directory by
    // path is enough.
    if (storageInitialized_ && cacheStorage_) {
      cacheStorage_->deleteStoreFiles();
    } else if (auto path = filePath(persistentStoreDirectory())) {
      platform::FileManager::defaultManager()->removeItemAtPath(*path);
    }
  }
  // Runs even when there was nothing on disk to remove.
  runResetHandlerOnce();
}

platform::Ref<QVTCacheStorage> QVTCacheStorageDescriptor::replaceDamagedStorage(
    const platform::Ref<QVTCacheStorage>& damaged) {
  platform::Ref<QVTCacheStorage> storage;
  bool replaced = false;
  {
    platform::RecursiveMutexLock lock(mutex_);
    // The comparison makes a replacement happen once per damaged storage: if two threads report
    // the same one, the first replaces it and the second, no longer matching, just receives the
    // new one. A null argument does not match either.
    if (storageInitialized_ && cacheStorage_ && cacheStorage_ == damaged) {
      cacheStorage_->deleteStoreFiles();
      // No reset flag is needed, since the files are known to be gone and `replaced` records it.
      // If this opening fails, the null result is kept and returned.
      cacheStorage_ = QVTCacheStorage::storageWithCacheStorageDescriptor(this, nullptr);
      replaced = true;
    }
    storage = cacheStorage_;
  }
  if (replaced) runResetHandlerOnce();
  return storage;
}

platform::Ref<platform::URL> QVTCacheStorageDescriptor::persistentStoreDirectoryWithName(
    const std::string& name, const platform::Ref<platform::URL>& parentDirectory) {
  std::optional<std::string> parent = filePath(parentDirectory);
  if (!parent) return nullptr;
  // After filePath only the root still ends in a slash, and this test avoids doubling it. Parent
  // "/tmp/c/" and name "A" give "/tmp/c/QVTCacheStorage-A/".
  if (parent->back() != '/') *parent += '/';
  return platform::URL::fileURLWithPath(*parent + "QVTCacheStorage-" + name + "/");
}

platform::Ref<platform::URL> QVTCacheStorageDescriptor::persistentStoreDirectory() const {
  return persistentStoreDirectoryWithName(name_, storageDirectory_);
}

std::uint64_t QVTCacheStorageDescriptor::fileSystemFreeSpace() const {
  std::optional<std::string> path = filePath(storageDirectory_);
  // Measured at the parent directory, not at the store's own, which may not have been created yet.
  // A result of 0 also stands for a directory without a file path.
  return path ? QVTFileSystemFreeSpaceInBytes(*path) : 0;
}

std::string QVTCacheStorageDescriptor::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + className() + ": " + address + " " + name_ + ">";
}

// --- QVTCacheStorage ---

QVTCacheStorage::QVTCacheStorage(std::string model, platform::Ref<platform::ObjectStoreCoordinator> coordinator,
                                 platform::Ref<platform::URL> cacheDirectory)
    : model_(std::move(model)), coordinator_(std::move(coordinator)), cacheDirectory_(std::move(cacheDirectory)) {}

platform::Ref<QVTCacheStorage> QVTCacheStorage::storageWithCacheStorageDescriptor(
    QVTCacheStorageDescriptor* descriptor, bool* didReset) {
  if (didReset) *didReset = false;
  if (!descriptor || !descriptor->modelBundle()) return nullptr;
  // The model is the host's: its presence says the host ships this store.
  std::optional<std::string> model = descriptor->modelBundle()->pathForResource(descriptor->modelName(), kModelExtension);
  // Checked before anything on disk is touched, so a host without the model gets no empty
  // directory.
  if (!model) return nullptr;
  const platform::Ref<platform::URL> directory = descriptor->persistentStoreDirectory();
  // Success also proves that the directory has a file path, which the dereferences of
  // filePath(directory) below depend on.
  if (!createStorageDirectoryIfNeeded(directory)) return nullptr;
  const std::string path = *filePath(directory) + "/" + descriptor->name() + ".sqlite";
  platform::Error error;
  platform::Ref<platform::ObjectStoreCoordinator> coordinator =
      platform::ObjectStoreCoordinator::coordinatorWithPath(path, &error);
  if (!coordinator) {
    // A store we cannot open is a lost cache: start again from nothing.
    if (didReset) *didReset = true;
    // The whole directory goes, not just the database file, because SQLite may keep journal files
    // beside it that must not be paired with a new database.
    platform::FileManager::defaultManager()->removeItemAtPath(*filePath(directory));
    createStorageDirectoryIfNeeded(directory);
    // Cleared so that the report below carries the error of the second attempt, not the first.
    error = platform::Error();
    coordinator = platform::ObjectStoreCoordinator::coordinatorWithPath(path, &error);
  }
  // didReset stays true on this path although no storage is returned: the old files have been
  // removed either way.
  if (!coordinator) {
    QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr, "Failed to create persistent store for %@ -- %@",
                           platform::URL::fileURLWithPath(path)->description().c_str(), error.description().c_str());
    return nullptr;
  }
  return platform::Ref<QVTCacheStorage>(new QVTCacheStorage(std::move(*model), std::move(coordinator), directory));
}

bool QVTCacheStorage::createStorageDirectoryIfNeeded(const platform::Ref<platform::URL>& directory) {
  std::optional<std::string> path = filePath(directory);
  // Filled in beforehand because a URL without a file path skips the creation call, and the report
  // still needs an error to show.
  platform::Error error(platform::kCocoaErrorDomain, platform::kFileNoSuchFileError);
  if (!path || !platform::FileManager::defaultManager()->createDirectoryAtPath(*path, true, &error)) {
    QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr, "QVTCacheStorage failed to create directory %@ -- %@",
                           path ? path->c_str() : nullptr, error.description().c_str());
    return false;
  }
  // Linux only records these; a directory that cannot take them is still usable.
  QVTSetSkipBackupAttribute(directory);
  QVTSetProtectFileUntilFirstUserAuthentication(directory);
  return true;
}

void QVTCacheStorage::deleteStoreFiles() {
  // On POSIX systems an open file outlives its name, so a connection left open past the removal
  // would go on writing to a database that can no longer be reached by path.
  coordinator_->removeStores();
  if (auto path = filePath(cacheDirectory_)) platform::FileManager::defaultManager()->removeItemAtPath(*path);
}
