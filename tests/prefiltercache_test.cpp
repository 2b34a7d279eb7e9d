// The scorer's prefilter kept between starts: an entry is taken only where
// it is trusted, whole, sealed, and made from the same rule file's bytes by
// the same build; anything else is no entry, never a wrong prefilter.
#include "scorer/prefiltercache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testutil.h"

namespace {

// The rule file's bytes the entry is made from; the "other rules" case differs only in one weight,
// so even a one-byte change of the rules must refuse the entry.
const std::string rules = "1 cheap\n=2 deal\n";
// Build identity; appending "!" to it stands for another build.
const std::string key = "test build; library 1; prefilter 2";

pst::wholelanguages someprefilter() {
    pst::wholelanguages whole;
    whole.in = {true, false, true};
    // The explicit length 30 keeps the bytes after the embedded zero (21 + 1 + 8), so a store or
    // load that stopped at a zero byte would fail the comparisons below.
    whole.filter = std::string("the prefilter's bytes\0and more", 30);
    return whole;
}

// Flips the byte at, counted from the end when negative.
void flip(const std::string& path, long at) {
    std::string bytes = testutil::readfile(path);
    // A negative at counts back from the end: -1 is the last byte. Both forms must fall inside the
    // file.
    const size_t i = at < 0 ? bytes.size() - static_cast<size_t>(-at) : static_cast<size_t>(at);
    // XOR with 0x20 always changes the byte.
    bytes[i] = static_cast<char>(bytes[i] ^ 0x20);
    testutil::writefile(path, bytes);
}

// Each case stores the same entry under the file's rules and key, spoils it, then loads with the
// case's own rules and key.
TEST(prefiltercache, onlyATrustedWholeEntryOfTheSameRulesAndBuildIsTaken) {
    const struct {
        const char* what;
        std::function<void(const std::string& dir, const std::string& entry)> spoil;
        std::string rules, key;
        bool taken;
    } cases[] = {
        {"as stored", [](auto&, auto&) {}, rules, key, true},
        {"other rules", [](auto&, auto&) {}, "1 cheap\n=3 deal\n", key, false},
        {"another build", [](auto&, auto&) {}, rules, key + "!", false},
        {"a byte changed", [](auto&, auto& e) { flip(e, 40); }, rules, key, false},
        {"the seal changed", [](auto&, auto& e) { flip(e, -1); }, rules, key, false},
        {"cut short", [](auto&, auto& e) { ASSERT_EQ(::truncate(e.c_str(), 30), 0); }, rules, key,
         false},
        {"empty", [](auto&, auto& e) { ASSERT_EQ(::truncate(e.c_str(), 0), 0); }, rules, key,
         false},
        {"writable by its group", [](auto&, auto& e) { ::chmod(e.c_str(), 0660); }, rules, key,
         false},
        {"in a directory others may write", [](auto& d, auto&) { ::chmod(d.c_str(), 0777); }, rules,
         key, false},
        {"a link to an entry",
         [](auto& d, auto& e) {
             // The file stays intact under another name, so only the symbolic link in its place
             // can make it refused.
             ASSERT_EQ(::rename(e.c_str(), (d + "/elsewhere").c_str()), 0);
             ASSERT_EQ(::symlink("elsewhere", e.c_str()), 0);
         },
         rules, key, false},
        {"another user's",
         [](auto&, auto& e) {
             // Only root can give the entry another owner; elsewhere the entry stays the user's
             // own and is expected to be taken.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(e.c_str(), 65534, 65534), 0);
             }
         },
         rules, key, ::geteuid() != 0},
    };
    for (const auto& c : cases) {
        // A fresh directory per case, set to 0700 so it starts out trusted and only the spoil
        // changes that.
        testutil::tempdir dir;
        ::chmod(dir.path().c_str(), 0700);
        const std::string entry = dir.path() + "/prefilter";
        ASSERT_TRUE(pst::storecached(dir.path().c_str(), rules, key, someprefilter())) << c.what;
        c.spoil(dir.path(), entry);
        const std::optional<pst::wholelanguages> got =
            pst::loadcached(dir.path().c_str(), c.rules, c.key);
        EXPECT_EQ(got.has_value(), c.taken) << c.what;
        // A taken entry must give back exactly the stored flags and bytes.
        if (got) {
            EXPECT_EQ(got->in, someprefilter().in) << c.what;
            EXPECT_EQ(got->filter, someprefilter().filter) << c.what;
        }
    }
}

// An entry is written whole or not at all: nothing is stored where the
// directory is missing or not trusted, and a new entry replaces the old.
TEST(prefiltercache, storingReplacesWholeOrNotAtAll) {
    testutil::tempdir dir;
    ::chmod(dir.path().c_str(), 0700);
    // A directory that does not exist stores nothing.
    EXPECT_FALSE(pst::storecached((dir.path() + "/none").c_str(), rules, key, someprefilter()));
    ::chmod(dir.path().c_str(), 0770);
    // Group-writable (0770) is not trusted.
    EXPECT_FALSE(pst::storecached(dir.path().c_str(), rules, key, someprefilter()));
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_TRUE(pst::storecached(dir.path().c_str(), rules, key, someprefilter()));
    pst::wholelanguages other = someprefilter();
    other.filter = "another";
    // The same rules and key again: the new bytes must replace the old.
    ASSERT_TRUE(pst::storecached(dir.path().c_str(), rules, key, other));
    const std::optional<pst::wholelanguages> got = pst::loadcached(dir.path().c_str(), rules, key);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->filter, "another");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/prefilter").c_str(), &st), 0);
    // The entry written is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
