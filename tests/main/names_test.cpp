// The texts the service builds for its own lines: quoted names, errno texts, parent directories,
// settings taken from the environment and group lookups.

#include "main/config.hpp"
#include "main/errno_text.hpp"
#include "main/group.hpp"
#include "main/listener.hpp"
#include "main/quoted.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace sockward {
namespace {

TEST(Quoted, EscapesWhatWouldHideInALine) {
    // The explicit length 7 keeps the NUL inside the name, which would otherwise end at "nul". The
    // "bell" literal is split because a hex escape would also take in the "de" that follows.
    // Non-ASCII text is judged by character and not by byte: the bytes c2 85 come out as the
    // single escape for 85.
    const struct {
        std::string name;
        std::string expected;
    } cases[] = {
        {"tovin", "\"tovin\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
        {std::string("nul\0end", 7), "\"nul\\0end\""},
        {"bell\x07" "del\x7f", "\"bell\\u{7}del\\u{7f}\""},
        {"\xc2\x85" "next line", "\"\\u{85}next line\""},    // C1 control
        {"zero\xe2\x80\x8bwidth", "\"zero\\u{200b}width\""},  // invisible format character
        {"gr\xc3\xbcppe \xe2\x82\xac", "\"gr\xc3\xbcppe \xe2\x82\xac\""},  // printable non-ASCII stays
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_name(c.name), c.expected) << c.name;
}

// Zero, a negative number, a gap and the number just past the highest entry, 133, share one
// fallback text.
TEST(ErrnoText, KernelWordingAndUnknownNumbers) {
    const struct {
        int number;
        std::string expected;
    } cases[] = {
        {1, "EPERM: Operation not permitted"},
        {5, "EIO: I/O error"},
        {11, "EAGAIN: Try again"},  // not its alias EWOULDBLOCK
        {13, "EACCES: Permission denied"},
        {133, "EHWPOISON: Memory page has hardware error"},
        {0, "UnknownErrno: Unknown errno"},
        {41, "UnknownErrno: Unknown errno"},  // a gap in the numbering
        {134, "UnknownErrno: Unknown errno"},
        {-1, "UnknownErrno: Unknown errno"},
    };
    for (const auto& c : cases) EXPECT_EQ(errno_text(c.number), c.expected) << c.number;
}

// The table is generated from the kernel headers; a regenerated or hand-edited table must still match them.
TEST(ErrnoText, MatchesTheKernelHeaders) {
    // Holds the distinct numbers found in both headers, for the size comparison at the end.
    std::set<int> seen;
    for (const char* header : {"/usr/include/asm-generic/errno-base.h", "/usr/include/asm-generic/errno.h"}) {
        std::ifstream in(header);
        if (!in) GTEST_SKIP() << "no kernel headers at " << header;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string directive, name;
            int number;
            // An alias is defined by another name instead of a number, so reading the number fails
            // and the line is skipped, as are include guards and plain comment lines.
            if (!(words >> directive >> name >> number) || directive != "#define") continue;
            // The description is the text of the comment on the same line, without the blanks
            // around it: EPERM with number 1 gives "EPERM: Operation not permitted". A comment
            // that runs on to another line stops the test.
            const auto open = line.find("/*"), close = line.find("*/");
            ASSERT_NE(close, std::string::npos) << line;
            std::string description = line.substr(open + 2, close - open - 2);
            description.erase(0, description.find_first_not_of(" \t"));
            description.erase(description.find_last_not_of(" \t") + 1);
            seen.insert(number);
            EXPECT_EQ(errno_text(number), name + ": " + description);
        }
    }
    // The comparisons above go from the headers to the table, so they would miss an extra table
    // entry that the headers do not have; the count catches it.
    EXPECT_EQ(seen.size(), ERRNO_TABLE_SIZE);
}

// The slashes before the last component go with it, and a trailing slash does not count as a
// component of its own. A file directly under the root has the parent "/", while a bare name and
// "/" itself give an empty string.
TEST(ParentDirectory, LastComponentRemoved) {
    const struct {
        std::string path;
        std::string parent;
    } cases[] = {
        {"/run/tovin-sockward/sockward.sock", "/run/tovin-sockward"},
        {"/sockward.sock", "/"},
        {"sockward.sock", ""},
        {"/", ""},
        {"rel/dir/s.sock", "rel/dir"},
        {"/a//b.sock", "/a"},
        {"/a/b/", "/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(parent_directory(c.path), c.parent) << c.path;
}

TEST(EnvOrDefault, UnsetEmptyAndNonUtf8TakeTheDefault) {
    const char* name = "SOCKWARD_TEST_SETTING";
    const struct {
        const char* value;  // nullptr: unset
        std::string expected;
    } cases[] = {
        {nullptr, "fallback"},
        {"", "fallback"},
        {"\xff", "fallback"},
        {"ok\xc3(", "fallback"},          // a broken two-byte sequence
        {"\xed\xa0\x80", "fallback"},     // an encoded surrogate
        {" padded ", " padded "},          // no trimming
        {"gr\xc3\xbcppe", "gr\xc3\xbcppe"},
    };
    for (const auto& c : cases) {
        // Each case sets or clears the variable itself, so none depends on the one before it.
        if (c.value == nullptr) ::unsetenv(name);
        else ::setenv(name, c.value, 1);
        EXPECT_EQ(env_or_default(name, "fallback"), c.expected) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv(name);
}

TEST(ResolveGroupId, KnownGroupAndMissingGroup) {
    // Taking the group the test runs under avoids assuming that a certain group name exists on the
    // machine.
    const group* own = ::getgrgid(::getegid());
    ASSERT_NE(own, nullptr);
    const auto found = resolve_group_id(own->gr_name);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, ::getegid());

    // The tab and the quotes in the name show that the error text escapes it in the way
    // quoted_name does.
    const auto missing = resolve_group_id("no-such-group\t\"x\"");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "group \"no-such-group\\t\\\"x\\\"\" does not exist");
}

}  // namespace
}  // namespace sockward
