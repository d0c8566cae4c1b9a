/*
 * Exercises saving, loading, merging and web-safe encoding of whole messages against real files
 * and a few small generated messages. The file tests write into a temporary directory of their
 * own, then check bytes, mode bits and dates through stat and the file manager rather than
 * trusting the loader alone. One test installs a write fault hook that outlives the call it is
 * meant for, so it has to be taken out again before anything else writes. The merge and text tests
 * work in memory and compare results with isEqual, which looks at presence as well as values.
 */
#include "protobuf/runtime/message_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "platform/file_manager.h"
#include "protobuf/runtime/generated_message.h"
#include "protobuf/runtime/test_schemas/message_test.pb.h"
#include "testing/raised.h"
#include "testing/temp_dir.h"

namespace {

using platform::Bytes;
using platform::Ref;

// Dereferences the result unchecked, so the path must name a readable file; call it after a save
// or write was asserted.
Bytes fileBytes(const std::string& path) { return *platform::FileManager::defaultManager()->contentsAtPath(path); }

TEST(MessageFileTest, SaveReplacesTheFileAtomicallyOwnerOnlyAndLoadReadsItBack) {
  testing_support::ScopedTempDir dir;
  const std::string path = dir.file("message.pb");
  // The old file is longer than the new one and group-readable, so a leftover tail or an inherited
  // mode would show below.
  ASSERT_TRUE(platform::writeFileAtomically(path, Bytes::fromString(std::string(100, 'x')), 0644));

  auto m = QVTx_TestChild::message();
  m->setValue(5);
  m->setText("t");
  ASSERT_TRUE(QVTSaveProto(m.get(), path));
  EXPECT_EQ(fileBytes(path), m->data());  // nothing of the longer old file stays
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::optional<platform::Date> date;
  auto back = QVTLoadProtoModTime(QVTx_TestChild::messageClass(), path, &date);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isEqual(m.get()));
  ASSERT_TRUE(date.has_value());
  // st_mtime holds whole seconds while the loaded date may carry a fraction, hence the tolerance
  // of one second.
  EXPECT_NEAR(date->secondsSince1970, static_cast<double>(st.st_mtime), 1.0);
  EXPECT_TRUE(QVTLoadProto(QVTx_TestChild::messageClass(), path));
}

TEST(MessageFileTest, AFailedSaveKeepsTheOldFileAndItsDate) {
  testing_support::ScopedTempDir dir;
  const std::string path = dir.file("message.pb");
  auto old = QVTx_TestChild::message();
  old->setValue(1);
  ASSERT_TRUE(QVTSaveProto(old.get(), path));
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // Makes the next atomic write fail with a full disk. The hook stays until replaced, so it is
  // reset right after the save; left in place it would also spoil later writes.
  platform::detail::setAtomicWriteFaultHook([](const std::string&) { return ENOSPC; });
  auto m = QVTx_TestChild::message();
  m->setText(std::string(5000, 'y'));
  EXPECT_FALSE(QVTSaveProto(m.get(), path));
  platform::detail::setAtomicWriteFaultHook(nullptr);

  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(fileBytes(path), old->data());
  // Bytes alone would not reveal a rewrite with the same contents. The nanoseconds catch one that
  // happens within the same second.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // One entry means the failed save left no temporary file beside the old one.
  EXPECT_EQ(platform::FileManager::defaultManager()->contentsOfDirectoryAtPath(dir.path())->size(), 1u);
  // Fails without the hook: the temporary file goes into the target's directory, and that
  // directory does not exist.
  EXPECT_FALSE(QVTSaveProto(m.get(), dir.file("missing/dir/message.pb")));
}

TEST(MessageFileTest, LoadingGivesNothingUnlessAFileOfMessageBytesIsThere) {
  testing_support::ScopedTempDir dir;
  ASSERT_TRUE(platform::writeFileAtomically(dir.file("empty"), Bytes(), 0600));
  // A length-delimited field that announces 5 bytes and then ends. The explicit length 2 gives the
  // exact bytes of the file.
  ASSERT_TRUE(platform::writeFileAtomically(dir.file("bad"), Bytes::fromString(std::string_view("\x0a\x05", 2)), 0600));
  const QVTx_PBMessageClass* cls = QVTx_TestChild::messageClass();

  auto empty = QVTLoadProto(cls, dir.file("empty"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->isEqual(QVTx_TestChild::message().get()));

  const std::optional<std::string> nothing[] = {std::nullopt, dir.file("missing"), dir.path(), dir.file("bad")};
  for (const auto& path : nothing) {
    // 42 is a marker: if it is still there after the call, the date was not touched. Date and
    // error are made anew for each path so that no result carries over from the one before.
    std::optional<platform::Date> date = platform::Date{42};
    platform::Error error;
    EXPECT_FALSE(QVTLoadProtoModTime(cls, path, &date, &error)) << path.value_or("(null)");
    EXPECT_FALSE(error.domain().empty()) << path.value_or("(null)");
    // The unparsable file does exist, so its date may be stored although loading fails; the marker
    // is checked only for the other paths.
    if (path != dir.file("bad")) {
      EXPECT_EQ(date->secondsSince1970, 42) << path.value_or("(null)");
    }
  }
}

TEST(MessageFileTest, MergeReplacesRepeatedFieldsAndCopiesSubMessages) {
  auto source = QVTx_TestAllTypes::message();
  auto destination = QVTx_TestAllTypes::message();
  // Three elements against five: appending would give 8 and overwriting only the front would leave
  // 5, so a count of 3 proves replacement.
  for (int v : {1, 2, 3}) source->repInt32Array()->addInt32(v);
  for (int v : {9, 8, 7, 6, 5}) destination->repInt32Array()->addInt32(v);
  for (int v : {4, 4, 4, 4, 4}) destination->repSint32Array()->addInt32(v);
  // The getter creates the array, so this covers an array that exists but is empty, not just a
  // missing one.
  source->repSint32Array();  // empty in the source: the destination's stay
  source->setOptString("s");
  source->setOptEnum(3);
  source->setOptDouble(2.5);
  destination->setOptInt64(-4);  // unset in the source: stays
  destination->setOptDouble(1.0);
  source->optMessage()->setValue(10);
  source->optMessage()->numbersArray()->addInt32(1);
  destination->optMessage()->setText("kept");
  destination->optMessage()->setValue(3);
  destination->optMessage()->numbersArray()->addInt32(2);
  destination->optMessage()->numbersArray()->addInt32(3);
  source->optGroup()->setGroupValue(6);
  // The reference keeps the old sub-message alive past the merge, and the copy records its state.
  // The copy has its own numbers array, so a change made in place to the old one would show up in
  // the comparison.
  Ref<QVTx_TestChild> oldSub(destination->optMessage());
  Ref<QVTx_TestChild> oldSubCopy = oldSub->copy();

  QVTMergeProtoIntoProto(source.get(), destination.get());

  EXPECT_EQ(destination->repInt32Array()->count(), 3u);
  EXPECT_EQ(destination->repInt32Array()->int32AtIndex(2), 3);
  // Equal contents but separate arrays: growing one message's array later must not reach the
  // other.
  EXPECT_NE(destination->repInt32Array(), source->repInt32Array());
  EXPECT_EQ(destination->repSint32Array()->count(), 5u);
  EXPECT_EQ(destination->optString(), "s");
  EXPECT_EQ(destination->optEnum(), 3);
  EXPECT_EQ(destination->optDouble(), 2.5);
  EXPECT_TRUE(destination->hasOptInt64());
  EXPECT_EQ(destination->optInt64(), -4);
  EXPECT_EQ(destination->optMessage()->value(), 10);
  EXPECT_EQ(destination->optMessage()->text(), "kept");
  // The replace rule holds inside sub-messages too: {1} takes the place of {2, 3}, where appending
  // would give three elements.
  EXPECT_EQ(destination->optMessage()->numbersArray()->count(), 1u);
  EXPECT_NE(destination->optMessage(), oldSub.get());
  EXPECT_TRUE(oldSub->isEqual(oldSubCopy.get()));  // the old object is unchanged
  EXPECT_EQ(destination->optGroup()->groupValue(), 6);
  // The destination had no group, yet it receives a copy and not the source's own object.
  EXPECT_NE(destination->optGroup(), source->optGroup());

  // Messages of different classes are left alone.
  auto other = QVTx_TestChild::message();
  // A class mismatch is ignored silently here, whereas mergeFrom raises for it.
  QVTMergeProtoIntoProto(source.get(), other.get());
  EXPECT_TRUE(other->isEqual(QVTx_TestChild::message().get()));
}

TEST(MessageFileTest, WebsafeTextRoundTripsWithoutPadding) {
  struct Case {
    std::function<void(QVTx_TestAllTypes*)> set;
    std::size_t bytes;
    const char* text;
  };
  // The sizes cover each remainder modulo 3, which decides the length of unpadded text: 3 bytes
  // give 4 characters, 4 give 6 (two "=" dropped) and 5 give 7 (one dropped). The last two texts
  // also contain "_" and "-".
  const Case cases[] = {
      {[](QVTx_TestAllTypes*) {}, 0, ""},
      {[](QVTx_TestAllTypes* m) { m->setOptString(""); }, 2, "egA"},
      {[](QVTx_TestAllTypes* m) { m->setOptInt32(128); }, 3, "QIAB"},
      {[](QVTx_TestAllTypes* m) { m->setOptInt32(5); m->setOptString(""); }, 4, "QAV6AA"},
      {[](QVTx_TestAllTypes* m) { m->setOptBytes(Bytes::fromString("\xfb\xff")); }, 4, "cgL7_w"},
      {[](QVTx_TestAllTypes* m) { m->setOptString("~~~"); }, 5, "egN-fn4"},
  };
  const QVTx_PBMessageClass* cls = QVTx_TestAllTypes::messageClass();
  for (const Case& c : cases) {
    auto m = QVTx_TestAllTypes::message();
    c.set(m.get());
    // Checked first, since a different wire size would mean the case no longer tests the remainder
    // it was chosen for.
    ASSERT_EQ(m->data().size(), c.bytes) << c.text;
    EXPECT_EQ(QVTWebsafeEncodeProto(m.get()), c.text);
    EXPECT_EQ(QVTWebsafeEncodeAndPrefixProto(m.get()), std::string("0") + c.text);
    platform::Error error;
    auto back = QVTWebsafeDecodeProto(cls, c.text, &error);
    ASSERT_TRUE(back) << c.text << ": " << error.description();
    EXPECT_TRUE(back->isEqual(m.get())) << c.text;
  }
  // Null has no text at all, while an empty message has the text "", as the first case shows.
  EXPECT_FALSE(QVTWebsafeEncodeProto(nullptr).has_value());
  // Padding and the standard alphabet are accepted too.
  EXPECT_TRUE(QVTWebsafeDecodeProto(cls, "cgL7/w==")->isEqual(QVTWebsafeDecodeProto(cls, "cgL7_w").get()));
}

TEST(MessageFileTest, WebsafeTextThatDoesNotDecodeGivesAnErrorNotAnEmptyMessage) {
  const QVTx_PBMessageClass* cls = QVTx_TestChild::messageClass();
  // In order: a space inside, a character outside the alphabet, a lone character whose 6 bits
  // cannot fill a byte, and text after the padding.
  const char* bad[] = {"CA U", "CAU*", "C", "CAU=x", "CgU"};  // the last decodes to a short string
  for (const char* text : bad) {
    platform::Error error;
    EXPECT_FALSE(QVTWebsafeDecodeProto(cls, text, &error)) << text;
    EXPECT_EQ(error.domain(), "QVTx_PBGeneratedMessageErrorDomain") << text;
    // raised answers "" when nothing was thrown, so any other text means an exception.
    EXPECT_NE(testing_support::raised([&] { QVTDeprecatedWebsafeDecodeProto(cls, text); }), "") << text;
  }
  EXPECT_EQ(testing_support::raised([&] { QVTDeprecatedWebsafeDecodeProto(cls, "CAU"); }), "");
  // A null class gives null without raising, even in the variant that raises for bad text.
  EXPECT_FALSE(QVTDeprecatedWebsafeDecodeProto(nullptr, "CAU"));

  platform::Error error("D", 7);
  // It raises only for a null object together with an error. Null without an error passes through
  // as null, and an object is returned even when an error is given.
  EXPECT_EQ(testing_support::raised([&] { QVTRaiseExceptionOnParseError(nullptr, &error); }),
            "NSInternalInconsistencyException: " + error.description());
  EXPECT_EQ(QVTRaiseExceptionOnParseError(nullptr, nullptr), nullptr);
  auto m = QVTx_TestChild::message();
  EXPECT_EQ(QVTRaiseExceptionOnParseError(m, &error).get(), m.get());
}

}  // namespace
