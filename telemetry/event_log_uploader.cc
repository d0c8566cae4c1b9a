/*
 * Turns logged events into length-prefixed records in files under a log directory, one
 * subdirectory for each combination of account, log source and pseudonymous ID, and finds those
 * files again as pending requests. Logging stamps the event on the caller's thread and puts it in
 * a list under its own mutex; a run on the serial queue drains the list, decorates the events and
 * appends them through the open writers. Settings sit behind a separate mutex, so they can be read
 * without waiting for file work. The directory tree may be shared with other uploaders, so the
 * code that touches it expects files and directories to appear or vanish between two steps.
 */
#include "telemetry/event_log_uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/bundle.h"
#include "platform/device.h"
#include "platform/file_manager.h"
#include "platform/locale.h"
#include "platform/time_source.h"
#include "platform/time_zone.h"
#include "platform/url.h"
#include "platform/utf.h"

PLATFORM_DEFINE_CLASS(QVTx_RZNTrellowLogger, platform::Object)

using platform::Bytes;
using platform::Ref;

namespace {

// Never destroyed: a logger may be asked for while the process exits.
struct SharedSlot {
  platform::Mutex mutex;
  Ref<QVTx_RZNTrellowLogger> logger PLATFORM_GUARDED_BY(mutex);
};

SharedSlot& sharedSlot() {
  static SharedSlot* slot = new SharedSlot;
  return *slot;
}

// Wall time in whole milliseconds, rounded down: 12.3456 seconds gives 12345.
std::int64_t wallMillis() {
  return static_cast<std::int64_t>(std::floor(platform::timeNow(platform::TimeBase::Wall) * 1000));
}

// The patch number is left out when it is zero, so 17.4.0 gives "17.4" and 17.4.1 gives "17.4.1".
// An unknown version gives an empty string.
std::string systemVersionText() {
  auto version = platform::deviceSettings().operatingSystemVersion;
  if (!version) return "";
  std::string text = std::to_string(version->majorVersion) + "." + std::to_string(version->minorVersion);
  if (version->patchVersion != 0) text += "." + std::to_string(version->patchVersion);
  return text;
}

// The machine name is asked for once per process; the static makes concurrent first calls wait for
// that one lookup, and the reference stays valid afterwards.
const std::string& machineName() {
  static const std::string name = platform::deviceMachine();
  return name;
}

// The main bundle's first preferred localization, "en" without one. Finding
// it lists the bundle's directory, so the answer is kept while the bundle
// and the preferred languages stay the same.
std::string preferredLocalization() {
  struct Last {
    platform::Mutex mutex;
    // Holding a reference, not just an address, keeps the old bundle alive, so a new bundle can't
    // reuse its address and pass the identity check by accident.
    Ref<platform::Bundle> bundle PLATFORM_GUARDED_BY(mutex);
    std::vector<std::string> languages PLATFORM_GUARDED_BY(mutex);
    std::string answer PLATFORM_GUARDED_BY(mutex);
  };
  static Last last;
  Ref<platform::Bundle> bundle = platform::Bundle::mainBundle();
  std::vector<std::string> languages = platform::Locale::preferredLanguages();
  // The lock is held through the lookup below, so threads that arrive together wait for one
  // directory listing and then share its answer.
  platform::MutexLock lock(last.mutex);
  // An empty answer marks a cache that has not been filled yet.
  if (!last.answer.empty() && bundle.get() == last.bundle.get() && languages == last.languages) return last.answer;
  std::string answer = "en";
  if (bundle) {
    auto localizations = bundle->preferredLocalizations();
    if (!localizations.empty()) answer = localizations.front();
  }
  last.bundle = bundle;
  last.languages = languages;
  last.answer = answer;
  return answer;
}

// Accepts ASCII digits only and rejects empty text, which keeps names such as "context" apart from
// numbered event files.
bool isAllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

enum class ItemType { None, Regular, Directory, Other };

// Uses lstat, so a symbolic link counts as Other whatever it points to, and the tree scans don't
// follow links out of the log directory. A path that can't be examined for any reason counts as
// None.
ItemType itemType(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ItemType::None;
  if (S_ISREG(st.st_mode)) return ItemType::Regular;
  if (S_ISDIR(st.st_mode)) return ItemType::Directory;
  return ItemType::Other;
}

// A directory that is missing or can't be read looks the same as an empty one, so scans pass over
// it without an error.
std::vector<std::string> listing(const std::string& path) {
  return platform::FileManager::defaultManager()->contentsOfDirectoryAtPath(path).value_or(std::vector<std::string>{});
}

}  // namespace

// ---------------------------------------------------------------------------
// Instance

Ref<QVTx_RZNTrellowLogger> QVTx_RZNTrellowLogger::sharedInstance() {
  SharedSlot& slot = sharedSlot();
  platform::MutexLock lock(slot.mutex);
  // Creation happens under the lock, so two threads that both find the slot empty can't end up
  // with different loggers.
  if (!slot.logger) slot.logger = create();
  return slot.logger;
}

// Passing null empties the slot, and the next sharedInstance call creates a fresh logger. Callers
// that already hold the old one keep it.
void QVTx_RZNTrellowLogger::setSharedInstance(Ref<QVTx_RZNTrellowLogger> logger) {
  SharedSlot& slot = sharedSlot();
  platform::MutexLock lock(slot.mutex);
  slot.logger = std::move(logger);
}

Ref<QVTx_RZNTrellowLogger> QVTx_RZNTrellowLogger::initAndRegisterObservers(bool registerObservers) {
  Ref<QVTx_RZNTrellowLogger> logger(new QVTx_RZNTrellowLogger(registerObservers));
  if (registerObservers) {
    // Registration waits until a Ref owns the logger, because the observers take a weak reference
    // to it. The queued block holds a strong one, so the logger lives at least until its first
    // send has been scheduled.
    logger->registerObservers();
    logger->queue_->async([logger] { logger->scheduleNextSend(); });
  }
  return logger;
}

QVTx_RZNTrellowLogger::QVTx_RZNTrellowLogger(bool)
    : queue_(platform::DispatchQueue::serial("trellow")),
      serverURL_(platform::URL::URLWithString(kRZNTrellowDefaultServerURL)),
      pseudonymousIDStore_(QVTx_RZNPseudonymousIDStore::sharedInstance()) {
  if (auto bundle = platform::Bundle::mainBundle()) applicationBuild_ = bundle->bundleVersion();
  readBootTime();
  auto caches = platform::FileManager::defaultManager()->directoryPath(platform::SearchPathDirectory::Caches, false);
  logDirectory_ = caches.value_or(platform::FileManager::homeDirectory() + "/Library/Caches") + "/RZNTrellowLogger";
}

QVTx_RZNTrellowLogger::~QVTx_RZNTrellowLogger() {
  // Observers go first so that no new notification is routed here during teardown. A negative
  // lockFd means no descriptor is held, and an open one is closed so that it doesn't outlive an
  // unfinished upload.
  observers_.clear();
  if (upload_ && upload_->lockFd >= 0) ::close(upload_->lockFd);
}

void QVTx_RZNTrellowLogger::registerObservers() {
  // The notification center keeps these blocks, so they hold the logger weakly; a strong reference
  // would keep it alive for as long as it was registered. A notification that arrives after the
  // last reference is gone does nothing.
  platform::WeakRef<QVTx_RZNTrellowLogger> weak(this);
  auto* center = platform::NotificationCenter::defaultCenter();
  observers_.push_back(center->addObserver(platform::kApplicationDidEnterBackgroundNotification, nullptr, nullptr,
                                           [weak](const platform::Notification&) {
                                             if (auto self = weak.lock()) self->applicationDidEnterBackground();
                                           }));
  observers_.push_back(center->addObserver(platform::kApplicationSignificantTimeChangeNotification, nullptr, nullptr,
                                           [weak](const platform::Notification&) {
                                             if (auto self = weak.lock()) self->readBootTime();
                                           }));
  observers_.push_back(center->addObserver(platform::kSystemTimeZoneDidChangeNotification, nullptr, nullptr,
                                           [](const platform::Notification&) { platform::resetSystemTimeZone(); }));
}

// Boot time is the wall clock minus the uptime: 1000.5 s and 200.25 s give 800250 ms. A wall clock
// that is set anew shifts this value, which is why it is read again after a significant time
// change. The store is atomic because notifications and logging may overlap.
void QVTx_RZNTrellowLogger::readBootTime() {
  double boot = platform::timeNow(platform::TimeBase::Wall) - platform::timeNow(platform::TimeBase::Uptime);
  bootTimeMillis_.store(static_cast<std::int64_t>(std::floor(boot * 1000)));
}

// ---------------------------------------------------------------------------
// Settings

std::optional<std::string> QVTx_RZNTrellowLogger::applicationBuild() const {
  // This and the other settings getters return a copy or a counted reference taken under the lock,
  // so the caller's value stays usable while another thread replaces the setting.
  platform::MutexLock lock(settingsMutex_);
  return applicationBuild_;
}
void QVTx_RZNTrellowLogger::setApplicationBuild(std::optional<std::string> build) {
  platform::MutexLock lock(settingsMutex_);
  applicationBuild_ = std::move(build);
}
std::optional<std::string> QVTx_RZNTrellowLogger::installIdentifier() const {
  platform::MutexLock lock(settingsMutex_);
  return installIdentifier_;
}
void QVTx_RZNTrellowLogger::setInstallIdentifier(std::optional<std::string> identifier) {
  platform::MutexLock lock(settingsMutex_);
  installIdentifier_ = std::move(identifier);
}
Ref<platform::URL> QVTx_RZNTrellowLogger::serverURL() const {
  platform::MutexLock lock(settingsMutex_);
  return serverURL_;
}
void QVTx_RZNTrellowLogger::setServerURL(Ref<platform::URL> url) {
  platform::MutexLock lock(settingsMutex_);
  serverURL_ = std::move(url);
}
RZNTrellowAuthorizerForAccount QVTx_RZNTrellowLogger::accountToAuthorizerBlock() const {
  platform::MutexLock lock(settingsMutex_);
  return accountToAuthorizerBlock_;
}
void QVTx_RZNTrellowLogger::setAccountToAuthorizerBlock(RZNTrellowAuthorizerForAccount block) {
  platform::MutexLock lock(settingsMutex_);
  accountToAuthorizerBlock_ = std::move(block);
}
Ref<RZNTrellowLoggerDelegate> QVTx_RZNTrellowLogger::delegate() const {
  platform::MutexLock lock(settingsMutex_);
  // The delegate is held weakly, so this is null once its owner has let it go.
  return delegate_.lock();
}
void QVTx_RZNTrellowLogger::setDelegate(const Ref<RZNTrellowLoggerDelegate>& delegate) {
  platform::MutexLock lock(settingsMutex_);
  delegate_ = delegate;
}
std::string QVTx_RZNTrellowLogger::logDirectory() const {
  platform::MutexLock lock(settingsMutex_);
  return logDirectory_;
}
void QVTx_RZNTrellowLogger::setLogDirectory(const std::string& directory) {
  // Running on the queue means no write run is halfway through with a writer from the old
  // directory. An unchanged path returns early and keeps the open files; otherwise the writers are
  // closed, and the next event opens a file under the new directory. Files already written stay in
  // the old one.
  queue_->sync([&] {
    {
      platform::MutexLock lock(settingsMutex_);
      if (directory == logDirectory_) return;
      logDirectory_ = directory;
    }
    flushWriters();
  });
}
void QVTx_RZNTrellowLogger::setPseudonymousIDStore(Ref<QVTx_RZNPseudonymousIDStore> store) {
  platform::MutexLock lock(settingsMutex_);
  pseudonymousIDStore_ = std::move(store);
}

void QVTx_RZNTrellowLogger::addLogEventDecorator(const Ref<platform::Object>& decorator) {
  // Objects of the wrong type are turned away here, which lets writeLoggedEvents use the result of
  // its cast without checking it for null.
  if (!decorator || !dynamic_cast<RZNTrellowDecorator*>(decorator.get())) return;
  queue_->sync([&] {
    // Decorators are compared by identity, so adding the same object twice still decorates each
    // event once.
    for (const auto& d : logDecorators_) {
      if (d.get() == decorator.get()) return;
    }
    logDecorators_.push_back(decorator);
  });
}

void QVTx_RZNTrellowLogger::removeLogEventDecorator(const Ref<platform::Object>& decorator) {
  if (!decorator || !dynamic_cast<RZNTrellowDecorator*>(decorator.get())) return;
  queue_->sync([&] {
    std::erase_if(logDecorators_, [&](const Ref<platform::Object>& d) { return d.get() == decorator.get(); });
  });
}

void QVTx_RZNTrellowLogger::addAdditionalDelegate(const Ref<platform::Object>& delegate) {
  if (!delegate || !dynamic_cast<RZNTrellowLoggerDelegateWillSendLogs*>(delegate.get())) return;
  platform::MutexLock lock(settingsMutex_);
  // Expired entries are dropped on each addition, so delegates that come and go don't make the
  // list grow without end.
  std::erase_if(additionalDelegates_, [](const platform::WeakRef<platform::Object>& d) { return d.expired(); });
  for (const auto& d : additionalDelegates_) {
    if (d.lock().get() == delegate.get()) return;
  }
  additionalDelegates_.emplace_back(delegate);
}

// ---------------------------------------------------------------------------
// Logging

void QVTx_RZNTrellowLogger::logEvent(const Ref<QVTx_LogEvent>& event, std::int32_t logSource,
                                     const std::optional<std::string>& account) {
  if (!event || disableLogging()) return;
  // A missing account and an empty one both become the anonymous account. A logger in anonymous
  // mode then drops events that name any other account.
  std::string name = account && !account->empty() ? *account : std::string(kRZNTrellowAnonymousAccount);
  bool anonymous = isAnonymous();
  if (anonymous && name != kRZNTrellowAnonymousAccount) return;
  // Fields the caller has set are kept. The event time must be filled in before the uptime, which
  // is derived from it: with a boot time of 800250, an event at 800500 gets an uptime of 250.
  // Stamping here records when the event was logged, not when the queue got round to writing it.
  if (!event->hasEventTimeMs()) event->setEventTimeMs(wallMillis());
  if (!event->hasEventUptimeMs()) event->setEventUptimeMs(event->eventTimeMs() - bootTimeMillis());
  if (!event->hasTimezoneOffsetSeconds()) event->setTimezoneOffsetSeconds(platform::defaultTimeZoneSecondsFromGMT());
  std::optional<std::string> pseudonymousID;
  if (anonymous) {
    pseudonymousID = std::string();
  } else {
    Ref<QVTx_RZNPseudonymousIDStore> store;
    {
      platform::MutexLock lock(settingsMutex_);
      // Only the reference is taken under the lock; asking the store for its ID may take longer
      // and must not hold up readers of the settings.
      store = pseudonymousIDStore_;
    }
    if (store) pseudonymousID = store->pseudonymousID();
  }
  bool queueRun;
  {
    platform::MutexLock lock(loggedMutex_);
    logged_.push_back({event, logSource, std::move(name), std::move(pseudonymousID), anonymous});
    // At most one run is queued or active at a time: three events logged before it starts cause
    // one hop to the queue. The run clears the flag under this same mutex when it finds the list
    // empty, so an event is either seen by that run or queues a new one, and none is left
    // stranded.
    queueRun = !writeQueued_;
    writeQueued_ = true;
  }
  if (queueRun) {
    Ref<QVTx_RZNTrellowLogger> self(this);
    queue_->async([self] { self->writeLoggedEvents(); });
  }
}

void QVTx_RZNTrellowLogger::writeLoggedEvents() {
  // One description of the client serves every event written in this run.
  Ref<QVTx_ClientInfo> clientInfo = createClientInfo();
  const std::uint64_t limit = maxRequestNumBytes();
  // The context and writer carry over from event to event, and the buffered records belong to this
  // pair.
  Ref<QVTx_RZNLogRequestContext> context;
  Ref<QVTx_RZNTrellowWriter> writer;
  // Records of the current context not yet written, and where each ends.
  std::string records;
  // End offsets into the buffer: records of 10, 20 and 5 bytes give 10, 30 and 35. The fallback
  // needs them to cut the buffer back into single records.
  std::vector<std::size_t> ends;

  // The writer must leave both the map and the local variable; otherwise writerForContext would
  // hand the same one out again instead of opening a new file.
  auto dropWriter = [&] {
    logWriters_.erase(context);
    writer = nullptr;
  };
  auto closeIfFull = [&] {
    // A file exactly at the limit stays open; only going past it closes the file.
    if (writer && writer->numBytes() > limit) {
      writer->close();
      dropWriter();
    }
  };
  // The run's records go out in one write; if that fails, one at a time, as
  // single events do: a failed record is lost and the next opens a new file.
  auto writeRecords = [&] {
    // This return also covers the first event of a run, when there is no context yet for the code
    // below to use.
    if (records.empty()) return;
    if (!writer || !writer->writeRecords(records.data(), records.size())) {
      std::size_t start = 0;
      for (std::size_t end : ends) {
        // After a failure or a full file the writer is null, so each remaining record asks for a
        // new one. A record that fails here is skipped, and the loop moves on to the next slice.
        if (!writer) writer = writerForContext(context.get());
        if (!writer || !writer->writeRecords(records.data() + start, end - start)) dropWriter();
        closeIfFull();
        start = end;
      }
    }
    closeIfFull();
    records.clear();
    ends.clear();
  };

  std::vector<LoggedEvent> events;
  for (;;) {
    events.clear();
    {
      // Events logged while this run writes join it, so a steady stream
      // costs one hop to the queue rather than one per event.
      platform::MutexLock lock(loggedMutex_);
      // The list must be checked and the flag cleared under one lock; an event added between the
      // two would see a queued run that is about to end.
      if (logged_.empty()) {
        writeQueued_ = false;
        return;
      }
      // Swapping takes the whole list at once, so logging threads are not blocked while files are
      // written.
      events.swap(logged_);
    }
    for (LoggedEvent& e : events) {
      // Iterating over a copy keeps the loop valid if a decorator changes the list, and keeps each
      // decorator alive until its turn is over.
      for (const auto& decorator : std::vector<Ref<platform::Object>>(logDecorators_)) {
        dynamic_cast<RZNTrellowDecorator*>(decorator.get())
            ->decorateLogEvent(e.event.get(), e.logSource, e.account, this, e.isAnonymous);
      }
      // Only neighbouring events are compared. For accounts A, A, B, A the context is built three
      // times, but the last A finds its still open writer in logWriters_ and continues the same
      // file.
      if (!context || context->logSource_ != e.logSource || context->account_ != e.account ||
          context->pseudonymousID_ != e.pseudonymousID) {
        // Buffered records must go out before the context and writer change, or they would land in
        // the next context's file.
        writeRecords();
        context = QVTx_RZNLogRequestContext::initWithAccount(e.account, e.logSource, e.pseudonymousID, nullptr);
        context->clientInfo_ = clientInfo;
        writer = nullptr;
      }
      if (!writer) writer = writerForContext(context.get());
      // writerForContext puts a writer in the map even when its file failed to open. Unless it is
      // dropped, later events of this context would get the same unusable writer back instead of a
      // new attempt.
      if (!writer || writer->fd() < 0) {
        dropWriter();  // a context collision or a file that could not be made: the event is lost
        continue;
      }
      Bytes data = e.event->data();
      telemetry::appendRecordLength(&records, data.size());
      records.append(reinterpret_cast<const char*>(data.data()), data.size());
      ends.push_back(records.size());
      // A file ends with the record that takes it past the limit.
      if (writer->numBytes() + records.size() > limit) writeRecords();
    }
    // The buffer is emptied before the list is checked again, so the run never returns with
    // records held only in memory.
    writeRecords();
  }
}

Ref<QVTx_ClientInfo> QVTx_RZNTrellowLogger::createClientInfo() const {
  auto info = QVTx_ClientInfo::message();
  info->setClientType(kRZNTrellowClientType);
  auto ios = QVTx_IosClientInfo::message();
  std::optional<std::string> build, install;
  {
    // Both values are copied under one lock, so they belong to the same moment, and the lock is
    // free again before the slower device and locale lookups.
    platform::MutexLock lock(settingsMutex_);
    build = applicationBuild_;
    install = installIdentifier_;
  }
  if (build) ios->setApplicationBuild(*build);
  ios->setModel(machineName());
  std::string version = systemVersionText();
  ios->setOsFullVersion(version);
  // "17.4.1" gives "17". Without a dot, find returns npos and the whole text is used, so an
  // unknown version gives an empty major version too.
  ios->setOsMajorVersion(version.substr(0, version.find('.')));
  // An empty install identifier counts as none, whereas an empty build is passed on as it is.
  if (install && !install->empty()) ios->setLoggingId(*install);
  if (auto country = platform::Locale::currentLocale()->countryCode()) ios->setCountry(*country);
  ios->setLanguageCode(preferredLocalization());
  info->setIosClientInfo(ios.get());
  return info;
}

// ---------------------------------------------------------------------------
// The tree

std::string QVTx_RZNTrellowLogger::filenameWithCurrentTimeInDirectory(const std::string& directory) const {
  // The digits-only name matters: updatePendingRequests recognises event files in the current
  // layout by it.
  return directory + "/" + std::to_string(static_cast<long long>(wallMillis()));
}

Ref<QVTx_RZNLogRequestContext> QVTx_RZNTrellowLogger::readContextFile(const std::string& path,
                                                                      ContextFile* state) const {
  // The state tells the caller why there is no context. Callers delete on Corrupt, so a failure
  // that may pass, such as running out of descriptors, has to be reported as Unavailable.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *state = errno == ENOENT || errno == ENOTDIR ? ContextFile::Missing : ContextFile::Unavailable;
    return nullptr;
  }
  std::string contents;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is saved first because close may overwrite errno.
      int error = errno;
      ::close(fd);
      // A directory in place of the file is damage, not a passing failure.
      *state = error == EISDIR ? ContextFile::Corrupt : ContextFile::Unavailable;
      return nullptr;
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Ref<QVTx_RZNLogRequestContext> context;
  // Contents that make the unarchiver throw are treated like contents that give no object: both
  // count as Corrupt.
  try {
    context = platform::KeyedUnarchiver::unarchivedObjectOfClass<QVTx_RZNLogRequestContext>(
        Bytes::fromString(contents));
  } catch (...) {
    context = nullptr;
  }
  *state = context ? ContextFile::Read : ContextFile::Corrupt;
  return context;
}

Ref<QVTx_RZNLogRequestContext> QVTx_RZNTrellowLogger::logRequestContextFromFile(const std::string& path) const {
  ContextFile state;
  return readContextFile(path, &state);
}

bool QVTx_RZNTrellowLogger::storeContextFile(const std::string& path, const QVTx_RZNLogRequestContext* context) const {
  // Nothing is written when archiving fails, so an existing context file stays as it was. The file
  // is readable by its owner only.
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(context, true);
  if (!data) return false;
  if (platform::writeFileAtomically(path, *data, 0600)) return true;
  // Another uploader's clean-up may have just removed the empty directory.
  auto slash = path.rfind('/');
  platform::FileManager::defaultManager()->createDirectoryAtPath(path.substr(0, slash), true);
  return platform::writeFileAtomically(path, *data, 0600);
}

void QVTx_RZNTrellowLogger::removeItemAtPath(const std::string& path) const {
  platform::FileManager::defaultManager()->removeItemAtPath(path);
}

Ref<QVTx_RZNTrellowWriter> QVTx_RZNTrellowLogger::writerForContext(const QVTx_RZNLogRequestContext* context) {
  // The cast serves only to form a key for the lookup; the context is not changed through it.
  Ref<QVTx_RZNLogRequestContext> key(const_cast<QVTx_RZNLogRequestContext*>(context));
  if (auto found = logWriters_.find(key); found != logWriters_.end()) return found->second;

  std::string directory = logDirectory() + "/logs/" + context->hashForFilePath();
  platform::FileManager::defaultManager()->createDirectoryAtPath(directory, true);
  std::string contextPath = directory + "/context";
  ContextFile state;
  Ref<QVTx_RZNLogRequestContext> stored = readContextFile(contextPath, &state);
  switch (state) {
    case ContextFile::Read:
      // The directory name is a hash, so two different contexts could share it. Returning null
      // loses the event but keeps it from being sent with another context's account.
      if (!stored->isEqual(context)) return nullptr;
      break;
    // Once the damaged file is gone the case is the same as a missing one, and a new context is
    // written.
    case ContextFile::Corrupt:
      removeItemAtPath(contextPath);
      [[fallthrough]];
    case ContextFile::Missing:
      if (!storeContextFile(contextPath, context)) return nullptr;
      break;
    case ContextFile::Unavailable:
      // Cannot be checked now; the file stays as it is.
      break;
  }

  // A name taken already (an event in the same millisecond, another
  // uploader on the same tree) moves on to the next free number.
  std::string first = filenameWithCurrentTimeInDirectory(directory);
  // The number starts after the directory and its slash. If 1700000000000 is taken, 1700000000001
  // is tried next, up to 1000 names. Any result other than EEXIST ends the search, including other
  // failures, which a new number wouldn't cure.
  long long number = std::atoll(first.c_str() + directory.size() + 1);
  Ref<QVTx_RZNTrellowWriter> writer;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    writer = QVTx_RZNTrellowWriter::initWithPath(directory + "/" + std::to_string(number + attempt));
    if (writer->openError() != EEXIST) break;
  }
  // A clean-up of another uploader may have taken the directory's context
  // away while the file was made; without it the file could not be sent.
  if (writer->fd() >= 0 && itemType(contextPath) == ItemType::None) storeContextFile(contextPath, context);
  // The map gets its own copy of the context as key, so later changes to the caller's object can't
  // upset the lookup.
  logWriters_[key->copy()] = writer;
  return writer;
}

// Closes the files but leaves them on disk to be sent; the next event of each context opens a new
// one.
void QVTx_RZNTrellowLogger::flushWriters() {
  for (auto& entry : logWriters_) entry.second->close();
  logWriters_.clear();
}

void QVTx_RZNTrellowLogger::updatePendingRequests() {
  std::string root = logDirectory();
  // The older layout: <account with escapes>/<log source>/<file>.
  for (const std::string& a : listing(root)) {
    // "logs" holds the current layout and is scanned separately below, so it must not be read as
    // an account.
    if (a == "logs" || itemType(root + "/" + a) != ItemType::Directory) continue;
    // A directory name such as "a%40b" stands for the account "a@b". Names that don't decode to
    // valid UTF-8 are left alone.
    std::optional<std::string> account = platform::percentDecode(a);
    if (!account || !platform::isValidUTF8(*account)) continue;
    for (const std::string& s : listing(root + "/" + a)) {
      // INT32_MAX has ten digits, so the length check keeps atoll from overflowing, and the range
      // check after it rejects the rest: "9999999999" passes here but is skipped below.
      if (!isAllDigits(s) || s.size() > 10 || itemType(root + "/" + a + "/" + s) != ItemType::Directory) continue;
      long long source = std::atoll(s.c_str());
      if (source > INT32_MAX) continue;
      for (const std::string& f : listing(root + "/" + a + "/" + s)) {
        std::string path = root + "/" + a + "/" + s + "/" + f;
        if (itemType(path) != ItemType::Regular) continue;
        pendingRequests_.push_back(QVTx_RZNTrellowRequest::initWithLogSource(static_cast<std::int32_t>(source),
                                                                             *account, path));
      }
    }
  }
  // The current layout.
  std::string logs = root + "/logs";
  for (const std::string& h : listing(logs)) {
    std::string directory = logs + "/" + h;
    if (itemType(directory) != ItemType::Directory) continue;
    ContextFile state;
    Ref<QVTx_RZNLogRequestContext> context = readContextFile(directory + "/context", &state);
    if (state == ContextFile::Corrupt) {
      // Without a readable context nothing tells which account or log source the files belong to,
      // so the directory is removed with everything in it.
      removeItemAtPath(directory);
      continue;
    }
    // Missing: a writer is making the directory right now, or another
    // uploader's clean-up is between its two steps.
    if (state != ContextFile::Read) continue;
    for (const std::string& entry : listing(directory)) {
      // The digits test also leaves out the "context" file itself.
      if (!isAllDigits(entry) || itemType(directory + "/" + entry) != ItemType::Regular) continue;
      pendingRequests_.push_back(QVTx_RZNTrellowRequest::initWithLogContext(context.get(), directory + "/" + entry));
    }
  }
}

void QVTx_RZNTrellowLogger::cleanupEmptyDirectories() {
  std::string logs = logDirectory() + "/logs";
  for (const std::string& h : listing(logs)) {
    std::string directory = logs + "/" + h;
    if (itemType(directory) != ItemType::Directory) continue;
    ContextFile state;
    Ref<QVTx_RZNLogRequestContext> context = readContextFile(directory + "/context", &state);
    // A directory whose context still has a writer is kept, since that writer may be adding to a
    // file there.
    if (context && logWriters_.count(context)) continue;
    std::vector<std::string> entries = listing(directory);
    // Goes on only when the directory is empty or holds just its context. One with "context" and
    // an event file stays, and so does one with a single event file.
    if (entries.size() >= 2 || (entries.size() == 1 && entries[0] != "context")) continue;
    // Removing the context and then the directory (which fails once any
    // file appeared) never takes a file another uploader just made.
    if (!entries.empty()) ::unlink((directory + "/context").c_str());
    // If another uploader added a file in the meantime, rmdir fails and the context is put back,
    // because updatePendingRequests skips files in a directory without one.
    if (::rmdir(directory.c_str()) != 0 && context) storeContextFile(directory + "/context", context.get());
  }
}

// Reading on the queue gives a snapshot that no queued work is changing at that moment. The vector
// is copied, but the requests in it are shared with the logger.
std::vector<Ref<QVTx_RZNTrellowRequest>> QVTx_RZNTrellowLogger::pendingRequestsForTesting() const {
  std::vector<Ref<QVTx_RZNTrellowRequest>> copy;
  queue_->sync([&] { copy = pendingRequests_; });
  return copy;
}

std::int64_t QVTx_RZNTrellowLogger::sendDelayMillisForTesting() const {
  // Like the other testing accessors, this waits for work already on the queue, so a test sees the
  // effects of events it has just logged.
  std::int64_t value = 0;
  queue_->sync([&] { value = sendDelayMillis_; });
  return value;
}

bool QVTx_RZNTrellowLogger::sendScheduledForTesting() const {
  bool value = false;
  queue_->sync([&] { value = sendScheduled_; });
  return value;
}
