/*
 * Checks the file manager and the atomic writer on real files inside a scoped temporary directory.
 * The fixture points the application home into that directory before a test and undoes that
 * afterwards, because the home and the write fault hook are state of the whole process, not of one
 * manager. The tests then act through the manager or writeFileAtomically and look at the disk
 * through lstat, a listing or a read. Several of them list the whole directory, so a stray file of
 * any kind makes them fail.
 */
#include "platform/file_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace platform {
namespace {

// GoogleTest builds a new fixture for each test, and the tests that list dir_ rely on it starting
// empty.
class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { FileManager::setHomeDirectory(dir_.file("home")); }
  void TearDown() override {
    FileManager::setHomeDirectory(std::nullopt);
    // A hook left installed would make the atomic writes of later tests fail too.
    detail::setAtomicWriteFaultHook(nullptr);
  }
  // Uses lstat so that a symbolic link reports its own mode, not its target's. The mask drops the
  // file type bits; a missing item gives 0, which matches none of the modes expected here.
  static mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  testing_support::ScopedTempDir dir_;
  Ref<FileManager> fm_ = FileManager::defaultManager();
};

TEST_F(FileManagerTest, DirectoriesByKindLiveUnderTheHome) {
  struct Case {
    SearchPathDirectory kind;
    const char* relative;
  } cases[] = {
      {SearchPathDirectory::Caches, "Library/Caches"},
      {SearchPathDirectory::ApplicationSupport, "Library/Application Support"},
      {SearchPathDirectory::Documents, "Documents"},
      {SearchPathDirectory::Preferences, "Library/Preferences"},
  };
  for (const Case& c : cases) {
    // Without `create` the path is still answered but the disk stays untouched, so the existence
    // check has to come before the creating call.
    EXPECT_EQ(fm_->directoryPath(c.kind, false), dir_.file("home/") + c.relative);
    EXPECT_FALSE(fm_->fileExistsAtPath(dir_.file("home/") + c.relative));
    bool isDirectory = false;
    ASSERT_TRUE(fm_->directoryPath(c.kind, true));
    EXPECT_TRUE(fm_->fileExistsAtPath(dir_.file("home/") + c.relative, &isDirectory) && isDirectory);
  }
}

TEST_F(FileManagerTest, TemporaryDirectoryIsPrivateAndRefusedWhenItIsNotOurs) {
  std::optional<std::string> tmp = fm_->temporaryDirectory();
  ASSERT_TRUE(tmp);
  EXPECT_EQ(*tmp, dir_.file("home/tmp"));
  EXPECT_EQ(modeOf(*tmp), 0700u);

  ::chmod(tmp->c_str(), 0777);  // loosened by someone: tightened again
  ASSERT_TRUE(fm_->temporaryDirectory());
  EXPECT_EQ(modeOf(*tmp), 0700u);

  // A link planted in its place is never followed.
  std::filesystem::remove_all(*tmp);
  // The link leads to a real directory of this user, so the refusal must come from the link itself
  // and not from a bad target.
  std::filesystem::create_directory(dir_.file("elsewhere"));
  std::filesystem::create_directory_symlink(dir_.file("elsewhere"), *tmp);
  Error error;
  EXPECT_FALSE(fm_->temporaryDirectory(&error));
  EXPECT_EQ(error.code(), kFileWriteNoPermissionError);
}

TEST_F(FileManagerTest, CreatesDirectoriesAndReportsWhenNoneExistsAfterwards) {
  std::string deep = dir_.file("a/b/c");
  Error error;
  // Only the last component may be made here, and its parent a/b is missing, so the call fails
  // with code 4.
  EXPECT_FALSE(fm_->createDirectoryAtPath(deep, false, &error));
  EXPECT_EQ(error.code(), kFileNoSuchFileError);
  EXPECT_TRUE(fm_->createDirectoryAtPath(deep, true));
  EXPECT_TRUE(fm_->createDirectoryAtPath(deep, true));  // already there
  std::ofstream(dir_.file("file")) << "x";
  // Something exists at the path, but a regular file does not count as the directory asked for.
  EXPECT_FALSE(fm_->createDirectoryAtPath(dir_.file("file"), true, &error));
  EXPECT_EQ(error.code(), kFileWriteFileExistsError);
  EXPECT_FALSE(fm_->createDirectoryAtPath(dir_.file("file/sub"), true, &error));
}

TEST_F(FileManagerTest, ListsAndRemovesTreesWithoutFollowingLinks) {
  std::filesystem::create_directories(dir_.file("tree/sub"));
  std::ofstream(dir_.file("tree/.hidden")) << "h";
  std::ofstream(dir_.file("tree/sub/f")) << "f";
  std::filesystem::create_directory(dir_.file("keep"));
  std::ofstream(dir_.file("keep/precious")) << "p";
  // If removal followed this link, keep/precious would be lost with the tree; its survival below
  // is the proof.
  std::filesystem::create_directory_symlink(dir_.file("keep"), dir_.file("tree/link"));

  // The listing goes one level deep, so sub/f is absent, and "." sorts before the letters.
  EXPECT_EQ(*fm_->contentsOfDirectoryAtPath(dir_.file("tree")), (std::vector<std::string>{".hidden", "link", "sub"}));
  EXPECT_FALSE(fm_->contentsOfDirectoryAtPath(dir_.file("missing")));
  EXPECT_TRUE(fm_->removeItemAtPath(dir_.file("tree")));
  EXPECT_FALSE(fm_->fileExistsAtPath(dir_.file("tree")));
  EXPECT_TRUE(fm_->fileExistsAtPath(dir_.file("keep/precious")));
  Error error;
  // Removing what is already gone is an error, not a silent success.
  EXPECT_FALSE(fm_->removeItemAtPath(dir_.file("tree"), &error));
  EXPECT_EQ(error.code(), kFileNoSuchFileError);
}

TEST_F(FileManagerTest, AttributesDatesAndRecordedProtection) {
  std::string path = dir_.file("f");
  ASSERT_TRUE(writeFileAtomically(path, Bytes::fromString("12345"), 0640));
  // The file was created with 0640, so reading back 0600 shows that the permissions were really
  // applied. The half second is exact in binary, which lets the date be compared for equality and
  // shows that fractions of a second survive.
  Dictionary set{{kFileModificationDate, Date{1000000000.5}}, {kFilePosixPermissions, 0600}};
  ASSERT_TRUE(fm_->setAttributes(set, path));
  ASSERT_TRUE(fm_->setFileProtection(path, kFileProtectionCompleteUntilFirstUserAuthentication));
  Dictionary attributes = *fm_->attributesOfItemAtPath(path);
  EXPECT_EQ(attributes[kFileSize], Value(5));
  EXPECT_EQ(attributes[kFileType], Value(kFileTypeRegular));
  EXPECT_EQ(attributes[kFileModificationDate], Value(Date{1000000000.5}));
  EXPECT_EQ(attributes[kFilePosixPermissions], Value(0600));
  EXPECT_EQ(attributes[kFileProtectionKey], Value(kFileProtectionCompleteUntilFirstUserAuthentication));

  EXPECT_FALSE(fm_->isExcludedFromBackup(path));
  EXPECT_TRUE(fm_->setExcludedFromBackup(path, true));
  EXPECT_TRUE(fm_->isExcludedFromBackup(path));
  EXPECT_TRUE(fm_->setExcludedFromBackup(path, false));
  EXPECT_FALSE(fm_->isExcludedFromBackup(path));
  Error error;
  // The mark is refused for a missing item rather than noted for a file that might appear later.
  EXPECT_FALSE(fm_->setExcludedFromBackup(dir_.file("missing"), true, &error));
  EXPECT_EQ(error.code(), kFileNoSuchFileError);

  Dictionary fs = *fm_->attributesOfFileSystemForPath(path);
  EXPECT_GT(*fs[kFileSystemFreeSize].integerValue(), 0);
  // Free space counts what this user may use, so it can be at most the size of the file system.
  EXPECT_LE(*fs[kFileSystemFreeSize].integerValue(), *fs[kFileSystemSize].integerValue());
  EXPECT_FALSE(fm_->attributesOfFileSystemForPath(dir_.file("missing")));
}

TEST_F(FileManagerTest, AtomicReplaceKeepsTheOldFileWhenTheWriteFails) {
  std::string path = dir_.file("state");
  ASSERT_TRUE(writeFileAtomically(path, Bytes::fromString("old"), 0600));
  // The replacement passes another mode, and the file must end with 0644 rather than keep the 0600
  // of the file it replaced.
  ASSERT_TRUE(writeFileAtomically(path, Bytes::fromString("newer"), 0644));
  EXPECT_EQ(fm_->contentsAtPath(path)->toString(), "newer");
  EXPECT_EQ(modeOf(path), 0644u);

  // Any nonzero answer makes the write fail with that errno, whatever the path. The hook stays in
  // place until TearDown.
  detail::setAtomicWriteFaultHook([](const std::string&) { return EIO; });
  Error error;
  EXPECT_FALSE(writeFileAtomically(path, Bytes::fromString(std::string(10000, 'x')), 0600, &error));
  // The errno given by the hook must arrive unchanged as the underlying error.
  EXPECT_EQ(error.underlyingError()->code(), EIO);
  EXPECT_EQ(fm_->contentsAtPath(path)->toString(), "newer");
  // Only the target may be left: a temporary file that outlived the failure would show up here.
  EXPECT_EQ(*fm_->contentsOfDirectoryAtPath(dir_.path()), std::vector<std::string>{"state"});
  EXPECT_FALSE(writeFileAtomically(dir_.file("no/such/dir/f"), Bytes(), 0600));
}

// Temporary files are told apart by name and by lock. The name is ".", the final name, "." and six
// characters, as in ".msg.pb.Ab12Cd"; a lock held on such a file marks its writer as alive.
TEST_F(FileManagerTest, AReplaceRemovesTheTemporaryFilesOfDeadWritersOnly) {
  std::string path = dir_.file("msg.pb");
  // The stream is a temporary object, closed at the end of its statement, so these files are left
  // with no open descriptor and no lock.
  auto make = [&](const std::string& name) {
    std::ofstream(dir_.file(name)) << std::string(4096, 'x');
    return dir_.file(name);
  };
  make(".msg.pb.Ab12Cd");  // left by a killed writer
  make(".msg.pb.zzzzzz");
  int live = ::open(make(".msg.pb.Live01").c_str(), O_RDONLY);  // a writer still at work holds its file
  ASSERT_GE(live, 0);
  // A flock lock belongs to the open file description, so it also conflicts with another open of
  // the file in this same process; no second process is needed.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  make(".other.Ab12Cd");   // another file's: left to that file's next write
  make(".msg.pb.toolong");  // not of our naming

  ASSERT_TRUE(writeFileAtomically(path, Bytes::fromString("new"), 0600));
  auto names = *fm_->contentsOfDirectoryAtPath(dir_.path());
  std::sort(names.begin(), names.end());
  // Of the five planted files, the two unlocked ones with six-character endings are gone.
  // "toolong" has seven characters and stays.
  EXPECT_EQ(names, (std::vector<std::string>{".msg.pb.Live01", ".msg.pb.toolong", ".other.Ab12Cd", "msg.pb"}));
  ::close(live);
}

TEST_F(FileManagerTest, GroupContainersExistOnlyWhereTheHostDeclaredThem) {
  EXPECT_FALSE(fm_->containerPathForApplicationGroup("group.test"));
  FileManager::setContainerPathForApplicationGroup("group.test", dir_.file("groups/test"));
  EXPECT_EQ(fm_->containerPathForApplicationGroup("group.test"), dir_.file("groups/test"));
  EXPECT_TRUE(fm_->fileExistsAtPath(dir_.file("groups/test")));
  EXPECT_FALSE(fm_->containerPathForApplicationGroup("group.other"));
  // Declarations are static and TearDown does not reset them, so withdrawing this one also keeps
  // it from reaching other tests.
  FileManager::setContainerPathForApplicationGroup("group.test", std::nullopt);
  EXPECT_FALSE(fm_->containerPathForApplicationGroup("group.test"));
}

}  // namespace
}  // namespace platform
