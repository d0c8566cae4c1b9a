#pragma once

// The persistent store behind the library's disk caches: one SQLite database
// per named cache, in a directory of its own.
//
// A QVTCacheStorageDescriptor names the store (cache name, model bundle and
// model name, parent directory, an optional reset handler) and opens its
// QVTCacheStorage on the first cacheStorage() call. Opening migrates a store
// written by an older schema; a store file that cannot be opened (damaged,
// not ours, or written by a newer schema) is deleted with its directory and
// recreated empty, and the reset handler hears of it.
//
//   auto descriptor = QVTCacheStorageDescriptor::descriptorWithName(
//       "ResourceDiskCache", modelBundle, std::nullopt, QVTDirectoryURL(platform::SearchPathDirectory::Caches),
//       [] { forgetIndexes(); });
//   platform::Ref<QVTCacheStorage> storage = descriptor->cacheStorage();
//   // <Caches>/QVTCacheStorage-ResourceDiskCache/ResourceDiskCache.sqlite
//
// The data model: the model bundle must hold a resource named after the model
// name with the extension "momd" (a file). It belongs to the
// host and the library neither reads nor writes it: the records and their
// blobs have a fixed schema here, with its own version. Without the resource
// there is no storage.
//
// Several object data caches may share one storage; each works through its
// own store connection (persistentStoreCoordinator()->newContext()) on its
// own queue. deleteStoreFiles() takes every connection back before the files
// go, so nothing writes on into a deleted database.
//
// Threading: the descriptor may be used from any thread; cacheStorage() and
// deleteStoreFiles() hold its lock while they open or delete, and call the
// reset handler after releasing it, on the calling thread. The storage has no
// lock of its own; its coordinator may be used from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/bundle.h"
#include "platform/object.h"
#include "platform/object_store.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "platform/url.h"

class QVTCacheStorage;

// The two entities of a store. A record (table cached_object) is what an
// object data cache keeps in its index: its attributes, without its data.
struct QVTCachedObject : platform::ObjectStore::Record {
  // "(<type>:<name>)" for diagnostics. Attributes are always loaded here, so
  // a record is never the "<fault>" of a store with placeholders.
  std::string stringValue() const;
};

// The data of a record (table cached_object_blob), read only while it is used.
struct QVTCachedObjectBlob {
  std::optional<platform::Bytes> data;  // nullopt: not loaded
  // "<fault>" while not loaded, else "(<length> bytes)".
  std::string stringValue() const;
};

class QVTCacheStorageDescriptor : public platform::Object {
  PLATFORM_OBJECT(QVTCacheStorageDescriptor, platform::Object)

 public:
  using ResetHandler = std::function<void()>;

  // A model name of nullopt means "QVTCacheStorage". There is no factory
  // without a name.
  static platform::Ref<QVTCacheStorageDescriptor> descriptorWithName(std::string name,
                                                                     platform::Ref<platform::Bundle> modelBundle,
                                                                     std::optional<std::string> modelName,
                                                                     platform::Ref<platform::URL> directory,
                                                                     ResetHandler resetHandler = nullptr);

  // Opened on the first call, kept (also when opening failed) for the life of
  // the descriptor.
  platform::Ref<QVTCacheStorage> cacheStorage();
  // Deletes the store's directory; the reset handler runs if it has not yet.
  void deleteStoreFiles();
  // For a store that opened but turned out damaged when read: when `damaged`
  // is still this descriptor's storage, its files are deleted and an empty
  // store takes its place, as for one that fails to open (the reset handler
  // runs if it has not yet). Answers the storage to use from now on.
  platform::Ref<QVTCacheStorage> replaceDamagedStorage(const platform::Ref<QVTCacheStorage>& damaged);

  // The directory URL <parentDirectory>/QVTCacheStorage-<name>/; nullptr
  // when the parent is not a file URL.
  static platform::Ref<platform::URL> persistentStoreDirectoryWithName(const std::string& name,
                                                                      const platform::Ref<platform::URL>& parentDirectory);
  platform::Ref<platform::URL> persistentStoreDirectory() const;
  // Free bytes of the file system holding the storage directory.
  std::uint64_t fileSystemFreeSpace() const;

  const std::string& name() const { return name_; }
  const platform::Ref<platform::Bundle>& modelBundle() const { return modelBundle_; }
  const std::string& modelName() const { return modelName_; }
  const platform::Ref<platform::URL>& storageDirectory() const { return storageDirectory_; }

  std::string description() const override;

 private:
  QVTCacheStorageDescriptor(std::string name, platform::Ref<platform::Bundle> modelBundle, std::string modelName,
                            platform::Ref<platform::URL> directory, ResetHandler resetHandler);
  void runResetHandlerOnce();

  mutable platform::RecursiveMutex mutex_;
  bool storageInitialized_ PLATFORM_GUARDED_BY(mutex_) = false;
  ResetHandler resetHandler_ PLATFORM_GUARDED_BY(mutex_);
  platform::Ref<QVTCacheStorage> cacheStorage_ PLATFORM_GUARDED_BY(mutex_);
  const std::string name_;
  const platform::Ref<platform::Bundle> modelBundle_;
  const std::string modelName_;
  const platform::Ref<platform::URL> storageDirectory_;
};

class QVTCacheStorage : public platform::Object {
  PLATFORM_OBJECT(QVTCacheStorage, platform::Object)

 public:
  // Opens the store of the descriptor; nullptr when the model resource is
  // missing, the directory cannot be made, or even a fresh store cannot be
  // opened. `didReset` (optional) becomes true when the old store had to be
  // deleted.
  static platform::Ref<QVTCacheStorage> storageWithCacheStorageDescriptor(QVTCacheStorageDescriptor* descriptor,
                                                                         bool* didReset = nullptr);

  // Creates the directory with its parents and marks it excluded from backup
  // and protected until the first unlock; true when it exists afterwards.
  static bool createStorageDirectoryIfNeeded(const platform::Ref<platform::URL>& directory);

  // Takes back every connection of the store, then deletes its directory.
  void deleteStoreFiles();

  const platform::Ref<platform::ObjectStoreCoordinator>& persistentStoreCoordinator() const { return coordinator_; }
  // The path of the model resource the store was opened for.
  const std::string& managedObjectModel() const { return model_; }
  // The store directory.
  const platform::Ref<platform::URL>& cacheDirectoryURL() const { return cacheDirectory_; }

 private:
  QVTCacheStorage(std::string model, platform::Ref<platform::ObjectStoreCoordinator> coordinator,
                  platform::Ref<platform::URL> cacheDirectory);

  const std::string model_;
  const platform::Ref<platform::ObjectStoreCoordinator> coordinator_;
  const platform::Ref<platform::URL> cacheDirectory_;
};
