#include "base/cache_storage.h"

#include <cstdio>

#include "base/diagnostics.h"
#include "platform/class_info.h"
#include "platform/file_manager.h"

PLATFORM_DEFINE_CLASS(QVTCacheStorageDescriptor, platform::Object)
PLATFORM_DEFINE_CLASS(QVTCacheStorage, platform::Object)

namespace {

constexpr const char* kDefaultModelName = "QVTCacheStorage";
constexpr const char* kModelExtension = "momd";

std::string storeFilePath(const std::string& directory, const std::string& name) {
  return directory + name + ".sqlite";
}

// Backup exclusion and file protection are only recorded on Linux; a
// directory that cannot take them is still a usable directory.
void markStorageDirectory(const std::string& directory) {
  auto files = platform::FileManager::defaultManager();
  files->setExcludedFromBackup(directory, true);
  if (!QVTx_WBLQIsTesting()) {
    files->setFileProtection(directory, platform::kFileProtectionCompleteUntilFirstUserAuthentication);
  }
}

}  // namespace

// --- QVTCacheStorageDescriptor ---

platform::Ref<QVTCacheStorageDescriptor> QVTCacheStorageDescriptor::descriptorWithName(
    std::string name, platform::Ref<platform::Bundle> modelBundle, std::optional<std::string> modelName,
    std::string directory, ResetHandler resetHandler) {
  return platform::Ref<QVTCacheStorageDescriptor>(
      new QVTCacheStorageDescriptor(std::move(name), std::move(modelBundle),
                                    modelName ? std::move(*modelName) : std::string(kDefaultModelName),
                                    std::move(directory), std::move(resetHandler)));
}

QVTCacheStorageDescriptor::QVTCacheStorageDescriptor(std::string name, platform::Ref<platform::Bundle> modelBundle,
                                                     std::string modelName, std::string directory,
                                                     ResetHandler resetHandler)
    : resetHandler_(std::move(resetHandler)),
      name_(std::move(name)),
      modelBundle_(std::move(modelBundle)),
      modelName_(std::move(modelName)),
      storageDirectory_(std::move(directory)) {}

void QVTCacheStorageDescriptor::runResetHandlerOnce() {
  ResetHandler handler;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    handler = std::move(resetHandler_);
    resetHandler_ = nullptr;
  }
  if (handler) handler();
}

platform::Ref<QVTCacheStorage> QVTCacheStorageDescriptor::cacheStorage() {
  bool didReset = false;
  platform::Ref<QVTCacheStorage> storage;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!storageInitialized_) {
      cacheStorage_ = QVTCacheStorage::storageWithCacheStorageDescriptor(this, &didReset);
      storageInitialized_ = true;
    }
    storage = cacheStorage_;
  }
  if (didReset) runResetHandlerOnce();
  return storage;
}

void QVTCacheStorageDescriptor::deleteStoreFiles() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (storageInitialized_ && cacheStorage_) {
      cacheStorage_->deleteStoreFiles();
    } else {
      platform::FileManager::defaultManager()->removeItemAtPath(persistentStoreDirectory());
    }
  }
  runResetHandlerOnce();
}

std::string QVTCacheStorageDescriptor::persistentStoreDirectoryWithName(const std::string& name,
                                                                        const std::string& parentDirectory) {
  std::string directory = parentDirectory;
  if (directory.empty() || directory.back() != '/') directory += '/';
  return directory + "QVTCacheStorage-" + name + "/";
}

std::string QVTCacheStorageDescriptor::persistentStoreDirectory() const {
  return persistentStoreDirectoryWithName(name_, storageDirectory_);
}

std::uint64_t QVTCacheStorageDescriptor::fileSystemFreeSpace() const {
  auto attributes = platform::FileManager::defaultManager()->attributesOfFileSystemForPath(storageDirectory_);
  if (!attributes) return 0;
  auto it = attributes->find(platform::kFileSystemFreeSize);
  std::optional<std::int64_t> free = it == attributes->end() ? std::nullopt : it->second.integerValue();
  return free && *free > 0 ? static_cast<std::uint64_t>(*free) : 0;
}

std::string QVTCacheStorageDescriptor::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + className() + ": " + address + " " + name_ + ">";
}

// --- QVTCacheStorage ---

QVTCacheStorage::QVTCacheStorage(std::string model, platform::Ref<platform::ObjectStoreCoordinator> coordinator,
                                 std::string cacheDirectory)
    : model_(std::move(model)), coordinator_(std::move(coordinator)), cacheDirectory_(std::move(cacheDirectory)) {}

platform::Ref<QVTCacheStorage> QVTCacheStorage::storageWithCacheStorageDescriptor(
    QVTCacheStorageDescriptor* descriptor, bool* didReset) {
  if (didReset) *didReset = false;
  if (!descriptor || !descriptor->modelBundle()) return nullptr;
  // The model is the host's: its presence says the host ships this store.
  std::optional<std::string> model = descriptor->modelBundle()->pathForResource(descriptor->modelName(), kModelExtension);
  if (!model) return nullptr;
  const std::string directory = descriptor->persistentStoreDirectory();
  if (!createStorageDirectoryIfNeeded(directory)) return nullptr;
  const std::string path = storeFilePath(directory, descriptor->name());
  platform::Error error;
  platform::Ref<platform::ObjectStoreCoordinator> coordinator =
      platform::ObjectStoreCoordinator::coordinatorWithPath(path, &error);
  if (!coordinator) {
    // A store we cannot open is a lost cache: start again from nothing.
    if (didReset) *didReset = true;
    platform::FileManager::defaultManager()->removeItemAtPath(directory);
    createStorageDirectoryIfNeeded(directory);
    error = platform::Error();
    coordinator = platform::ObjectStoreCoordinator::coordinatorWithPath(path, &error);
  }
  if (!coordinator) {
    QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr, "Failed to create persistent store for %@ -- %@",
                           ("file://" + path).c_str(), error.description().c_str());
    return nullptr;
  }
  return platform::Ref<QVTCacheStorage>(new QVTCacheStorage(std::move(*model), std::move(coordinator), directory));
}

bool QVTCacheStorage::createStorageDirectoryIfNeeded(const std::string& directory) {
  platform::Error error;
  if (!platform::FileManager::defaultManager()->createDirectoryAtPath(directory, true, &error)) {
    std::string path = directory;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    QVTReportErrorInternal(false, nullptr, nullptr, 0, nullptr, "QVTCacheStorage failed to create directory %@ -- %@",
                           path.c_str(), error.description().c_str());
    return false;
  }
  markStorageDirectory(directory);
  return true;
}

void QVTCacheStorage::deleteStoreFiles() {
  coordinator_->removeStores();
  platform::FileManager::defaultManager()->removeItemAtPath(cacheDirectory_);
}
