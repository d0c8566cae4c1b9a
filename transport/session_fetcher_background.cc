// Background sessions: identifiers that carry their own metadata, the
// process-wide map from identifier to fetcher, the persisted list of
// running sessions, restoring a fetcher for each one, and the system's
// completion handlers.

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

#include "platform/bundle.h"
#include "platform/console.h"
#include "platform/format.h"
#include "transport/session_fetcher.h"

using platform::Error;
using platform::Ref;

namespace {

using Lock = platform::RecursiveMutexLock;

// The session-identifier map holds its fetchers weakly: an entry stops
// answering when its fetcher is destroyed.
struct IdentifierMap {
  // Taken while a fetcher's own mutex may already be held, so code that holds this one must not
  // lock a fetcher. It must not drop a last reference either, because the fetcher's destructor
  // comes back here to remove its entry.
  platform::Mutex mutex;
  std::map<std::string, platform::WeakRef<QVTx_PLWSessionFetcher>> entries PLATFORM_GUARDED_BY(mutex);
};

// Allocated once and not deleted, so a fetcher destroyed late in process exit still finds a valid
// map and mutex.
IdentifierMap& identifierMap() {
  static auto* map = new IdentifierMap();
  return *map;
}

// Returns a reference to the pointer so that the setter can create the map in place. It stays null
// until the first handler is stored, and both users below hold the class lock while they touch it.
std::map<std::string, QVTx_PLWSessionFetcher::SystemCompletionHandler>*& systemCompletionHandlers() {
  static std::map<std::string, QVTx_PLWSessionFetcher::SystemCompletionHandler>* handlers = nullptr;
  return handlers;
}

// Builds a random UUID from two 64-bit draws. The generator is shared by the whole process and is
// not thread-safe by itself, hence the mutex around the draws.
std::string newUUIDString() {
  static platform::Mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::uint64_t high, low;
  {
    platform::MutexLock guard(mutex);
    high = generator();
    low = generator();
  }
  // Bits 12 to 15 become 4, so a third group drawn as ABCD is printed as 4BCD.
  high = (high & ~0xF000ull) | 0x4000ull;  // version 4
  // The top two bits become binary 10, the standard variant, so a fourth group drawn as FFFF is
  // printed as BFFF.
  low = (low & ~(0xC000ull << 48)) | (0x8000ull << 48);
  // The text holds hex digits and hyphens but no underscore, which lets
  // sessionIdentifierMetadata() split an identifier at underscores.
  return platform::stringWithFormat(
      "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xFFFF),
      static_cast<unsigned>(high & 0xFFFF), static_cast<unsigned>(low >> 48),
      static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
}

void appendJSONString(std::string& out, const std::string& text) {
  out += '"';
  // The unsigned type matters: as negative signed values, UTF-8 bytes from 0x80 up would pass the
  // control-character test below instead of being copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      // An escaped line feed also keeps the identifier on one line; sessionIdentifierMetadata()
      // takes a raw one as the end of the JSON.
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += platform::stringWithFormat("\\u%04x", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Compact JSON of property-list values; false for a value JSON cannot hold
// (data, dates, objects, numbers that are not finite).
bool appendJSON(std::string& out, const platform::Value& value) {
  using Type = platform::Value::Type;
  switch (value.type()) {
    case Type::Null:
      out += "null";
      return true;
    case Type::Bool:
      out += *value.boolValue() ? "true" : "false";
      return true;
    case Type::Integer:
      out += std::to_string(*value.integerValue());
      return true;
    case Type::Double: {
      double d = *value.doubleValue();
      if (!std::isfinite(d)) return false;
      // Seventeen significant digits are enough to read the same double back. The cost is longer
      // text, 0.10000000000000001 for 0.1, and a whole value such as 2.0 comes out as 2.
      out += platform::stringWithFormat("%.17g", d);
      return true;
    }
    case Type::String:
      appendJSONString(out, *value.string());
      return true;
    case Type::Array: {
      out += '[';
      bool first = true;
      for (const auto& element : *value.array()) {
        if (!first) out += ',';
        first = false;
        // A failure deep inside leaves the text written so far in the output, so the caller has to
        // discard the string when the result is false.
        if (!appendJSON(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case Type::Dictionary: {
      out += '{';
      bool first = true;
      for (const auto& [key, element] : *value.dictionary()) {
        if (!first) out += ',';
        first = false;
        appendJSONString(out, key);
        out += ':';
        if (!appendJSON(out, element)) return false;
      }
      out += '}';
      return true;
    }
    default:
      return false;
  }
}

// The stored list, as strings in stored order.
std::vector<std::string> storedIdentifiers() {
  std::vector<std::string> identifiers;
  Ref<platform::UserDefaults> defaults = QVTx_PLWSessionFetcher::fetcherUserDefaults();
  if (!defaults) return identifiers;
  if (auto stored = defaults->arrayForKey(kPLWSessionFetcherBackgroundSessionsDefaultsKey)) {
    for (const auto& value : *stored) {
      // Elements that are not strings are skipped, and so disappear from the stored list at the
      // next rewrite.
      if (const std::string* text = value.string()) identifiers.push_back(*text);
    }
  }
  return identifiers;
}

void storeIdentifiers(const std::vector<std::string>& identifiers) {
  Ref<platform::UserDefaults> defaults = QVTx_PLWSessionFetcher::fetcherUserDefaults();
  if (!defaults) return;
  // An empty list is represented by the absence of the key, not by an empty array.
  if (identifiers.empty()) {
    defaults->removeObjectForKey(kPLWSessionFetcherBackgroundSessionsDefaultsKey);
  } else {
    platform::Array array(identifiers.begin(), identifiers.end());
    defaults->setObject(platform::Value(std::move(array)), kPLWSessionFetcherBackgroundSessionsDefaultsKey);
  }
  defaults->synchronize();
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

namespace transport::detail {
// Gives other source files access to the generator, which has internal linkage here.
std::string makeUUIDString() { return newUUIDString(); }
}  // namespace transport::detail

// By now weak references to this object no longer answer, so the map entry cannot be recognised by
// comparing pointers. Passing true selects the test made for that case.
QVTx_PLWSessionFetcher::~QVTx_PLWSessionFetcher() {
  Lock lock(mutex_);
  forgetSessionIdentifierLocked(true);
}

// ---- Class state ----

std::map<std::string, Ref<QVTx_PLWSessionFetcher>> QVTx_PLWSessionFetcher::sessionIdentifierToFetcherMap() {
  // The result holds strong references, so the fetchers in it live at least as long as the caller
  // keeps it. Entries that no longer answer are passed over but not erased.
  std::map<std::string, Ref<QVTx_PLWSessionFetcher>> live;
  IdentifierMap& map = identifierMap();
  platform::MutexLock guard(map.mutex);
  for (const auto& [identifier, weak] : map.entries) {
    if (Ref<QVTx_PLWSessionFetcher> fetcher = weak.lock()) live.emplace(identifier, fetcher);
  }
  return live;
}

// Picks the store once per process: a class registered under the factory name may supply it, and
// the standard defaults serve when there is no such class or it yields nothing. Later calls return
// the same choice.
Ref<platform::UserDefaults> QVTx_PLWSessionFetcher::fetcherUserDefaults() {
  static platform::OnceFlag flag;
  static Ref<platform::UserDefaults>* defaults = nullptr;
  platform::once(flag, [] {
    Ref<platform::UserDefaults> chosen;
    if (const platform::ClassInfo* factory =
            platform::ClassRegistry::shared().classFromString("PLWSessionFetcherUserDefaultsFactory")) {
      chosen = factory->callClassMethod("fetcherUserDefaults").objectAs<platform::UserDefaults>();
    }
    if (!chosen) chosen = platform::UserDefaults::standardUserDefaults();
    defaults = new Ref<platform::UserDefaults>(std::move(chosen));
  });
  return *defaults;
}

namespace {
// Keeps the stored order and drops identifiers without a live fetcher: stored A, B, C with live A,
// C, D gives A, C.
std::vector<std::string> activeAmong(const std::vector<std::string>& stored,
                                     const std::map<std::string, Ref<QVTx_PLWSessionFetcher>>& live) {
  std::vector<std::string> active;
  for (const auto& identifier : stored) {
    if (live.count(identifier)) active.push_back(identifier);
  }
  return active;
}
}  // namespace

// Filters on reading only, leaving the stored list as it is. No active session is reported as
// nullopt, not as an empty vector.
std::optional<std::vector<std::string>> QVTx_PLWSessionFetcher::activePersistedBackgroundSessions() {
  std::vector<std::string> active = activeAmong(storedIdentifiers(), sessionIdentifierToFetcherMap());
  if (active.empty()) return std::nullopt;
  return active;
}

// Adding also prunes: with A, B stored and B, C live, a call from C's fetcher stores B, C.
void QVTx_PLWSessionFetcher::addPersistedBackgroundSessionToDefaults() {
  std::optional<std::string> identifier = sessionIdentifier();
  if (!identifier) return;
  // Declared first so that it goes after the class lock: the last reference
  // to a fetcher must not be dropped under it.
  std::map<std::string, Ref<QVTx_PLWSessionFetcher>> live;
  // One rewrite at a time in the process: two fetchers starting together
  // would otherwise each store the list without the other.
  platform::RecursiveMutexLock classGuard(classLock());
  live = sessionIdentifierToFetcherMap();
  std::vector<std::string> active = activeAmong(storedIdentifiers(), live);
  // An identifier already listed causes no write, so stale neighbours stay stored until a later
  // change.
  if (contains(active, *identifier)) return;
  active.push_back(*identifier);
  storeIdentifiers(active);
}

void QVTx_PLWSessionFetcher::removePersistedBackgroundSessionFromDefaults() {
  std::optional<std::string> identifier = sessionIdentifier();
  if (!identifier) return;
  // Declared ahead of the class lock for the same reason as in the add method: these references
  // must be released after it.
  std::map<std::string, Ref<QVTx_PLWSessionFetcher>> live;
  platform::RecursiveMutexLock classGuard(classLock());
  live = sessionIdentifierToFetcherMap();
  std::vector<std::string> active = activeAmong(storedIdentifiers(), live);
  if (!contains(active, *identifier)) return;
  // Removes repeated copies too. If this leaves nothing, storeIdentifiers() deletes the key.
  active.erase(std::remove(active.begin(), active.end(), *identifier), active.end());
  storeIdentifiers(active);
}

// Goes through the stored identifiers in order, reusing live fetchers as they are and restoring
// the others. The snapshot of live fetchers is held throughout, so none of them can be destroyed
// during the loop.
std::vector<Ref<QVTx_PLWSessionFetcher>> QVTx_PLWSessionFetcher::fetchersForBackgroundSessions() {
  std::vector<Ref<QVTx_PLWSessionFetcher>> fetchers;
  std::map<std::string, Ref<QVTx_PLWSessionFetcher>> live = sessionIdentifierToFetcherMap();
  for (const auto& identifier : storedIdentifiers()) {
    auto found = live.find(identifier);
    if (found != live.end()) {
      fetchers.push_back(found->second);
      continue;
    }
    Ref<QVTx_PLWSessionFetcher> fetcher = fetcherWithSessionIdentifier(identifier);
    // An identifier without this class's prefix gives no fetcher; it is skipped here and stays in
    // the stored list.
    if (!fetcher) continue;
    // Only fetchers missing from the snapshot are begun here. They have no completion handler,
    // since the caller that supplied one is not part of the stored state.
    fetcher->beginFetchWithCompletionHandler(nullptr);
    fetchers.push_back(fetcher);
  }
  return fetchers;
}

// Finds or restores in three steps: look in the map, build a fetcher with no lock on the map, then
// look again before inserting. Callers racing for one identifier therefore end up with the same
// fetcher.
Ref<QVTx_PLWSessionFetcher> QVTx_PLWSessionFetcher::fetcherWithSessionIdentifier(const std::string& identifier) {
  IdentifierMap& map = identifierMap();
  // An entry whose fetcher has been destroyed counts as absent, so both lookups treat it like a
  // missing key.
  auto liveEntry = [&]() PLATFORM_REQUIRES(map.mutex) -> Ref<QVTx_PLWSessionFetcher> {
    auto found = map.entries.find(identifier);
    return found != map.entries.end() ? found->second.lock() : nullptr;
  };
  {
    platform::MutexLock guard(map.mutex);
    if (Ref<QVTx_PLWSessionFetcher> live = liveEntry()) return live;
  }
  // Searching backwards from position 0 can match only at the start, so this is a plain prefix
  // test.
  if (identifier.rfind(kPLWSessionFetcherIdentifierPrefix, 0) != 0) return nullptr;
  // The new fetcher is set up outside the map's lock: a fetcher takes the
  // map's lock under its own (when it forgets its identifier), never the
  // other way round.
  Ref<QVTx_PLWSessionFetcher> fetcher = fetcherWithRequest(nullptr);
  // Also marks the fetcher as a background one and recovers its file locations from the metadata
  // in the identifier.
  fetcher->setSessionIdentifier(identifier);
  {
    Lock lock(fetcher->mutex_);
    fetcher->wasCreatedFromBackgroundSession_ = true;
  }
  Ref<QVTx_PLWSessionFetcher> winner;
  {
    platform::MutexLock guard(map.mutex);
    // This lookup and the insertion below share one hold of the lock; otherwise two callers could
    // both find nothing and the second would overwrite the first. A losing fetcher's destructor
    // sees that the winner's entry still answers and leaves it alone.
    winner = liveEntry();
    if (!winner) {
      map.entries[identifier] = platform::WeakRef<QVTx_PLWSessionFetcher>(fetcher);
      return fetcher;
    }
  }
  // Another caller restored the same identifier meanwhile: it keeps the
  // entry, and ours goes away here, outside the map's lock.
  return winner;
}

// Overwrites whatever entry the identifier had. A previous holder does no harm later, because
// forgetting removes an entry only after checking whose it is.
void QVTx_PLWSessionFetcher::enterInSessionIdentifierMap() {
  std::optional<std::string> identifier = sessionIdentifier();
  if (!identifier) return;
  IdentifierMap& map = identifierMap();
  platform::MutexLock guard(map.mutex);
  map.entries[*identifier] = platform::WeakRef<QVTx_PLWSessionFetcher>(this);
}

void QVTx_PLWSessionFetcher::applicationHandleEventsForBackgroundURLSession(const std::string& identifier,
                                                                            SystemCompletionHandler completionHandler) {
  // The handler is filed under the identifier in class-wide state, so it does not depend on this
  // fetcher object staying alive. If no fetcher results, the handler is neither stored nor called.
  if (Ref<QVTx_PLWSessionFetcher> fetcher = fetcherWithSessionIdentifier(identifier)) {
    fetcher->setSystemCompletionHandler(std::move(completionHandler));
  }
}

void QVTx_PLWSessionFetcher::setSystemCompletionHandler(SystemCompletionHandler handler,
                                                        const std::optional<std::string>& identifier) {
  if (!identifier) {
    platform::consoleWriteLine(platform::stringWithFormat(
        "%s with nil identifier", "+[QVTx_PLWSessionFetcher setSystemCompletionHandler:forSessionIdentifier:]"));
    return;
  }
  platform::RecursiveMutexLock classGuard(classLock());
  auto*& handlers = systemCompletionHandlers();
  // A null handler means removal, and removing from a map that was never created does nothing.
  if (handler) {
    if (!handlers) handlers = new std::map<std::string, SystemCompletionHandler>();
    (*handlers)[*identifier] = std::move(handler);
  } else if (handlers) {
    handlers->erase(*identifier);
  }
}

QVTx_PLWSessionFetcher::SystemCompletionHandler QVTx_PLWSessionFetcher::systemCompletionHandlerForSessionIdentifier(
    const std::optional<std::string>& identifier) {
  if (!identifier) return nullptr;
  // The class lock is recursive, which lets didFinishEventsForBackgroundURLSession() call this
  // while holding it. The handler is returned by value, so it stays usable after its entry is
  // erased.
  platform::RecursiveMutexLock classGuard(classLock());
  auto* handlers = systemCompletionHandlers();
  if (!handlers) return nullptr;
  auto found = handlers->find(*identifier);
  return found == handlers->end() ? nullptr : found->second;
}

QVTx_PLWSessionFetcher::SystemCompletionHandler QVTx_PLWSessionFetcher::systemCompletionHandler() const {
  return systemCompletionHandlerForSessionIdentifier(sessionIdentifier());
}

// The handler is filed under the identifier the fetcher has at this moment; a later change of
// identifier does not move it.
void QVTx_PLWSessionFetcher::setSystemCompletionHandler(SystemCompletionHandler handler) {
  setSystemCompletionHandler(std::move(handler), sessionIdentifier());
}

// ---- The identifier and its metadata ----

std::string QVTx_PLWSessionFetcher::createSessionIdentifierWithMetadata(
    const std::optional<platform::Dictionary>& metadata) {
  // Composes prefix, UUID and optional JSON, joined by underscores. Metadata is layered, with
  // later layers winning: user info, then the caller's metadata, then the fetcher's own file
  // locations. User info with k = 1 and metadata with k = 2 store k = 2.
  Lock lock(mutex_);
  sessionIdentifierUUID_ = newUUIDString();
  std::string identifier = std::string(kPLWSessionFetcherIdentifierPrefix) + "_" + *sessionIdentifierUUID_;
  platform::Dictionary all = sessionUserInfo_.value_or(platform::Dictionary());
  if (metadata) {
    for (const auto& [key, value] : *metadata) all[key] = value;
  }
  if (auto defaults = sessionIdentifierDefaultMetadata()) {
    for (const auto& [key, value] : *defaults) all[key] = value;
  }
  if (!all.empty()) {
    std::string json;
    // The JSON goes into its own string so that a partial result can be dropped. If some value
    // cannot be written, the identifier is still valid but carries no metadata at all.
    if (appendJSON(json, platform::Value(all)) && !json.empty()) identifier += "_" + json;
  }
  sessionIdentifier_ = identifier;
  didCreateSessionIdentifier_ = true;
  return identifier;
}

// Adopts an existing identifier, unlike createSessionIdentifierWithMetadata(), which makes one.
// The identifier must be assigned before the restore call, which parses it; that call locks the
// mutex again, so the mutex has to be recursive.
void QVTx_PLWSessionFetcher::setSessionIdentifier(const std::string& identifier) {
  Lock lock(mutex_);
  sessionIdentifier_ = identifier;
  usingBackgroundSession_ = true;
  canShareSession_ = false;
  restoreDefaultStateForSessionIdentifierMetadata();
}

// Replaces the identifier alone: the background flags, file locations and map entry are left
// untouched.
void QVTx_PLWSessionFetcher::setSessionIdentifierInternal(std::optional<std::string> identifier) {
  Lock lock(mutex_);
  sessionIdentifier_ = std::move(identifier);
}

std::optional<std::string> QVTx_PLWSessionFetcher::sessionIdentifierUUID() const {
  Lock lock(mutex_);
  return sessionIdentifierUUID_;
}

bool QVTx_PLWSessionFetcher::didCreateSessionIdentifier() const {
  Lock lock(mutex_);
  return didCreateSessionIdentifier_;
}

bool QVTx_PLWSessionFetcher::shouldInvalidateSession() const {
  Lock lock(mutex_);
  return shouldInvalidateSession_;
}

std::optional<platform::Dictionary> QVTx_PLWSessionFetcher::sessionIdentifierMetadata() {
  Lock lock(mutex_);
  if (!sessionIdentifier_) return std::nullopt;
  const std::string& text = *sessionIdentifier_;
  // prefix "_" UUID "_" JSON, each part at least one character, the JSON
  // ending at a line feed or the end.
  std::size_t first = text.find('_');
  if (first == std::string::npos || first == 0) return std::nullopt;
  std::size_t second = text.find('_', first + 1);
  // An identifier made without metadata ends after the UUID and leaves here, with the stored UUID
  // unchanged.
  if (second == std::string::npos || second == first + 1) return std::nullopt;
  std::size_t end = text.find('\n', second + 1);
  if (end == std::string::npos) end = text.size();
  if (end == second + 1) return std::nullopt;
  // A side effect of reading: the UUID is recorded even if the JSON then turns out to be
  // unreadable or not a dictionary.
  sessionIdentifierUUID_ = text.substr(first + 1, second - first - 1);
  std::optional<platform::Value> parsed = platform::detail::parseJSON(text.substr(second + 1, end - second - 1));
  if (!parsed || !parsed->dictionary()) return std::nullopt;
  return *parsed->dictionary();
}

std::optional<platform::Dictionary> QVTx_PLWSessionFetcher::sessionUserInfo() {
  Lock lock(mutex_);
  // Derived from the identifier on first use and then kept, so a restored fetcher gets its
  // caller's values back. User info that is already set takes precedence.
  if (!sessionUserInfo_) {
    if (auto metadata = sessionIdentifierMetadata()) {
      platform::Dictionary callers;
      for (const auto& [key, value] : *metadata) {
        // Keys starting with an underscore belong to the fetcher and are hidden: _destURL and id
        // in the metadata yield just id. The empty key is tested first because it has no first
        // character.
        if (key.empty() || key[0] != '_') callers[key] = value;
      }
      // If nothing is left the field stays unset, and the next call parses the identifier again.
      if (!callers.empty()) sessionUserInfo_ = std::move(callers);
    }
  }
  return sessionUserInfo_;
}

// An identifier that already exists keeps its embedded metadata. Setting nullopt makes the next
// read of the user info fall back to that metadata.
void QVTx_PLWSessionFetcher::setSessionUserInfo(std::optional<platform::Dictionary> userInfo) {
  Lock lock(mutex_);
  sessionUserInfo_ = std::move(userInfo);
}

std::optional<platform::Dictionary> QVTx_PLWSessionFetcher::sessionIdentifierDefaultMetadata() const {
  Lock lock(mutex_);
  platform::Dictionary metadata;
  // The leading underscore is what makes sessionUserInfo() filter these keys out, and the same
  // names are read back in restoreDefaultStateForSessionIdentifierMetadata().
  if (destinationFileURL_) metadata["_destURL"] = destinationFileURL_->absoluteString();
  if (bodyFileURL_) metadata["_bodyURL"] = bodyFileURL_->absoluteString();
  if (metadata.empty()) return std::nullopt;
  return metadata;
}

void QVTx_PLWSessionFetcher::restoreDefaultStateForSessionIdentifierMetadata() {
  Lock lock(mutex_);
  std::optional<platform::Dictionary> metadata = sessionIdentifierMetadata();
  if (!metadata) return;
  auto urlFor = [&](const char* key) -> Ref<platform::URL> {
    auto found = metadata->find(key);
    // A missing key and a value that is not a string are treated alike: no URL, and the field
    // below keeps its present value.
    if (found == metadata->end() || !found->second.string()) return nullptr;
    return platform::URL::URLWithString(*found->second.string());
  };
  if (Ref<platform::URL> destination = urlFor("_destURL")) destinationFileURL_ = destination;
  if (Ref<platform::URL> body = urlFor("_bodyURL")) bodyFileURL_ = body;
}

void QVTx_PLWSessionFetcher::forgetSessionIdentifierForFetcher() {
  Lock lock(mutex_);
  forgetSessionIdentifierLocked(false);
}

// The caller must hold the fetcher's mutex. The dying flag tells whether weak references to this
// object can still answer, which decides how its own map entry is recognised.
void QVTx_PLWSessionFetcher::forgetSessionIdentifierLocked(bool dying) {
  // Makes a second call harmless, for instance destruction after the identifier was already
  // forgotten.
  if (!sessionIdentifier_) return;
  {
    IdentifierMap& map = identifierMap();
    Ref<QVTx_PLWSessionFetcher> holder;  // goes after the map's lock
    platform::MutexLock guard(map.mutex);
    auto found = map.entries.find(*sessionIdentifier_);
    if (found != map.entries.end()) {
      holder = found->second.lock();
      // Another fetcher that took the identifier since keeps its entry.
      // While this one dies its own entry no longer answers, which is how it
      // shows.
      if (dying ? !holder : holder.get() == this) map.entries.erase(found);
    }
  }
  // Cleared only after the lookup above, which uses it as the key. The recorded UUID is kept.
  sessionIdentifier_.reset();
  didCreateSessionIdentifier_ = false;
}

// ---- Restoring and the system's events ----

void QVTx_PLWSessionFetcher::restoreBackgroundSession() {
  Ref<platform::URLSession> session = this->session();
  // The callbacks below capture this reference, so the fetcher survives until the task query and
  // the delayed check have run.
  Ref<QVTx_PLWSessionFetcher> self(this);
  auto giveUp = [self] {
    // An empty task list is not taken as final: the verdict waits one second on the main queue,
    // leaving time for a task to be attached.
    platform::DispatchQueue::main()->after(1.0, [self] {
      // Attached meanwhile (or already over): the session's calls decide.
      if (self->sessionTask() || self->hasStoppedFetching()) return;
      // Removal works only while the fetcher still has its identifier and map entry, so it
      // precedes the failure report.
      self->removePersistedBackgroundSessionFromDefaults();
      self->failToBeginFetchWithError(
          Error(QVTx_kPLWSessionFetcherErrorDomain, kPLWSessionFetcherErrorNoTasksForBackgroundSession));
    });
  };
  if (!session) {
    giveUp();
    return;
  }
  session->getTasksWithCompletionHandler([giveUp](auto data, auto upload, auto download) {
    // A single task of any of the three kinds is enough to keep waiting for the session's own
    // calls.
    if (data.empty() && upload.empty() && download.empty()) giveUp();
  });
}

// Runs in a fixed order: drop the session from the stored list, call the system's handler once,
// then release the session.
void QVTx_PLWSessionFetcher::didFinishEventsForBackgroundURLSession(const Ref<platform::URLSession>&) {
  removePersistedBackgroundSessionFromDefaults();
  SystemCompletionHandler handler;
  std::optional<std::string> identifier;
  {
    // The identifier is copied and the fetcher's mutex released before the class lock is taken, so
    // the two are not nested here.
    Lock lock(mutex_);
    identifier = sessionIdentifier_;
  }
  // Taken and cleared as one step, so that the handler runs once.
  if (identifier) {
    platform::RecursiveMutexLock classGuard(classLock());
    handler = systemCompletionHandlerForSessionIdentifier(identifier);
    if (handler) setSystemCompletionHandler(nullptr, identifier);
  }
  if (!handler) return;
  // Called with none of this function's locks held, so the handler may call back into this class.
  handler();
  Ref<platform::URLSession> session;
  bool invalidate;
  {
    Lock lock(mutex_);
    // The session is detached under the lock but invalidated after it, so the call into the
    // session is made without the fetcher's mutex. The explicit null below leaves the field empty
    // whatever the move does.
    session = std::move(session_);
    session_ = nullptr;
    invalidate = shouldInvalidateSession_;
  }
  // Sessions not marked for invalidation are merely let go. For the others, tasks still running
  // are allowed to finish first.
  if (session && invalidate) session->finishTasksAndInvalidate();
}
