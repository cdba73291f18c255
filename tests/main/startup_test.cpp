// Start-up as seen from outside: the lines written, the exit status and what is left at the
// listening socket path.

#include "service_harness.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace sockward::test {
namespace {

namespace fs = std::filesystem;
using Stream = ServiceProcess::Stream;

// Shared by the three warnings of GroupWarnings, whose cases spell out only the cause. The leading
// space matters, since the text is appended straight after a closing parenthesis.
const std::string GROUP_WARNING_TAIL = " -- socket group ownership left as-is, tovin-api may not be able to connect";

// The three parameters have the same type, so a swapped pair still compiles; the order is Docker
// socket, listening socket, group.
std::vector<std::string> environment(const std::string& docker, const std::string& bridge, const std::string& group) {
    return {"DOCKER_SOCKET=" + docker, "BRIDGE_SOCKET=" + bridge, "BRIDGE_SOCKET_GROUP=" + group};
}

// A path under dir of exactly `length` bytes, its last component padded.
std::string path_of_length(const TempDir& dir, std::size_t length) {
    // "new" does not exist in a fresh directory, so a service given this path also has to create
    // the parent.
    std::string path = dir.file("new/");
    // The subtraction is unsigned, so length must be no smaller than the prefix or the count wraps
    // round. With a prefix of 20 bytes and a length of 108, 88 letters are appended.
    path.append(length - path.size(), 's');
    return path;
}

// A table drives the test: each row prepares a directory, names the two socket paths, builds the
// one expected error line and may look at what is left behind.
TEST(StartupFailure, FatalLineAndStatusOne) {
    // The fields are functions of the directory because its path is known only once the loop has
    // made it.
    const struct {
        std::string name;
        std::function<void(const TempDir&)> prepare;
        std::function<std::string(const TempDir&)> docker, bridge;
        // Returns the bare message; the loop adds the "[sockward] " prefix and the final newline.
        std::function<std::string(const TempDir&, const std::string& docker, const std::string& bridge)> line;
        std::function<void(const TempDir&)> check;
    } cases[] = {
        {"missing Docker socket, nothing touched",
         [](auto&) {},
         [](auto& d) { return d.file("missing.sock"); },
         [](auto& d) { return d.file("run/bridge.sock"); },
         [](auto&, auto& docker, auto&) {
             // Together with the check that "run" is still absent, this shows that the Docker
             // socket is tested before the parent directory is created.
             return docker + " not reachable: No such file or directory (os error 2) "
                             "(this bridge is useless without a real Docker daemon on this host)";
         },
         [](auto& d) { EXPECT_FALSE(fs::exists(d.file("run"))); }},
        {"directory at the listening path",
         [](auto& d) { fs::create_directory(d.file("bridge.sock")); },
         [](auto& d) { return d.file("docker.sock"); },
         [](auto& d) { return d.file("bridge.sock"); },
         [](auto&, auto&, auto& bridge) { return "removing stale socket " + bridge + ": Is a directory (os error 21)"; },
         [](auto&) {}},
        {"parent that is a file",
         [](auto& d) { std::ofstream(d.file("file")); },
         [](auto& d) { return d.file("docker.sock"); },
         [](auto& d) { return d.file("file/bridge.sock"); },
         [](auto&, auto&, auto& bridge) { return "listen on " + bridge + ": Not a directory (os error 20)"; },
         [](auto&) {}},
        {"missing parent below a file",
         [](auto& d) { std::ofstream(d.file("file")); },
         [](auto& d) { return d.file("docker.sock"); },
         [](auto& d) { return d.file("file/sub/bridge.sock"); },
         [](auto& d, auto&, auto&) { return "creating " + d.file("file/sub") + " : Not a directory (os error 20)"; },
         [](auto&) {}},
        {"path of 108 bytes",
         [](auto&) {},
         [](auto& d) { return d.file("docker.sock"); },
         [](auto& d) { return path_of_length(d, 108); },
         [](auto&, auto&, auto& bridge) { return "listen on " + bridge + ": path must be shorter than SUN_LEN"; },
         [](auto& d) { EXPECT_TRUE(fs::is_directory(d.file("new"))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps one row's leftovers from deciding the outcome of the
        // next.
        TempDir dir;
        std::ofstream(dir.file("docker.sock"));  // any file passes the Docker socket test
        c.prepare(dir);
        const std::string docker = c.docker(dir), bridge = c.bridge(dir);
        // The test's own group is used so that no group warning can mix into standard error, which
        // is compared as a whole.
        ServiceProcess process(environment(docker, bridge, own_group_name()));
        // After the exit nothing more can be written, so the comparisons that follow cannot miss a
        // late line.
        EXPECT_EQ(process.wait_exit(), 1);
        EXPECT_EQ(process.output(Stream::Err), "[sockward] " + c.line(dir, docker, bridge) + "\n");
        EXPECT_EQ(process.output(Stream::Out), "");
        c.check(dir);
    }
}

// The error of the mkdir that failed is the one reported, not that of a later look at the path.
TEST(StartupFailure, ParentInADirectoryTheUserCannotWrite) {
    const passwd* nobody = ::getpwnam("nobody");
    // Root passes permission checks, so the service has to run as somebody else, and only root can
    // switch to another user.
    if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);  // reachable for the user dropped to
    std::ofstream(dir.file("docker.sock"));
    fs::create_directory(dir.file("locked"));
    // This is mode 0755: nobody may enter and list the directory but not create "sub" in it. It is
    // set explicitly so that the umask of the test run has no say.
    fs::permissions(dir.file("locked"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    ProcessOptions options;
    options.run_as = std::pair(nobody->pw_uid, nobody->pw_gid);
    ServiceProcess process(environment(dir.file("docker.sock"), dir.file("locked/sub/b.sock"), own_group_name()), options);
    EXPECT_EQ(process.wait_exit(), 1);
    // The space before the colon belongs to the expected text, as in the case of a missing parent
    // below a file.
    EXPECT_EQ(process.output(Stream::Err),
              "[sockward] creating " + dir.file("locked/sub") + " : Permission denied (os error 13)\n");
    EXPECT_FALSE(fs::exists(dir.file("locked/sub")));
}

// Six descriptors let the program load but not the runtime's contexts open theirs: an internal failure.
TEST(StartupFailure, RuntimeWithoutDescriptorsEndsWithStatus101) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers check a dynamic type the first time they meet it by writing through a pipe of
    // their own; with no descriptor left that fails, and they report a bad object instead.
    GTEST_SKIP() << "a sanitized service needs descriptors of its own";
#endif
    TempDir dir;
    std::ofstream(dir.file("docker.sock"));
    ProcessOptions options;
    options.open_files_limit = 6;
    ServiceProcess process(environment(dir.file("docker.sock"), dir.file("run/bridge.sock"), own_group_name()), options);
    // Status 101 sets this internal failure apart from the status 1 of the other start-up
    // failures.
    EXPECT_EQ(process.wait_exit(), 101);
    EXPECT_EQ(process.output(Stream::Err), "[sockward] Failed building the Runtime: Too many open files (os error 24)\n");
    EXPECT_EQ(process.output(Stream::Out), "");
    // The parent directory is still absent, so the runtime is built before the listening path is
    // prepared.
    EXPECT_FALSE(fs::exists(dir.file("run")));
}

// The default shows only in the failure message: an empty DOCKER_SOCKET must make the service look
// for the default path and name it when nothing is there.
TEST(StartupFailure, EmptySettingTakesTheDefault) {
    // With something at the default path the service could get past the socket test, and the
    // expected line would not appear.
    if (fs::exists("/var/run/docker.sock")) GTEST_SKIP() << "a Docker socket exists at the default path";
    TempDir dir;
    ServiceProcess process({"DOCKER_SOCKET=", "BRIDGE_SOCKET=" + dir.file("bridge.sock")});
    EXPECT_EQ(process.wait_exit(), 1);
    EXPECT_EQ(process.output(Stream::Err),
              "[sockward] /var/run/docker.sock not reachable: No such file or directory (os error 2) "
              "(this bridge is useless without a real Docker daemon on this host)\n");
}

// A clean start: one line on standard output, mode 0660 whatever the umask, the configured group;
// SIGTERM then ends it with status 0 and leaves the socket file.
TEST(Startup, ListensWithModeAndGroupThenStopsOnSignal) {
    const struct {
        std::string name;
        // Linux creates a bound socket with mode 0777 less the umask, which gives 0777 for 000 and
        // 0700 for 077. Both must still end up as 0660, so the mode has to be set explicitly.
        mode_t umask_value;
        // On Linux a socket address holds 108 bytes including the closing null, so 107 is the
        // longest path that fits; FatalLineAndStatusOne covers 108.
        std::size_t path_length;  // 0: a short path
        bool stale_file;
        int signal_number;
    } cases[] = {
        {"umask 000", 000, 0, false, SIGTERM},
        {"umask 077, stale regular file replaced", 077, 0, true, SIGINT},
        {"path of 107 bytes", 022, 107, false, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::ofstream(dir.file("docker.sock"));
        // Neither path has an existing parent at this point; unless the stale file case makes it
        // first, the service must.
        const std::string bridge = c.path_length ? path_of_length(dir, c.path_length) : dir.file("run/bridge.sock");
        if (c.stale_file) {
            fs::create_directories(fs::path(bridge).parent_path());
            std::ofstream(bridge) << "stale";
        }
        const std::string group = own_group_name();
        ServiceProcess process(environment(dir.file("docker.sock"), bridge, group), ProcessOptions::with_umask(c.umask_value));

        // Waiting for this line first means the socket is in place before it is examined; without
        // it the later checks have no subject, hence the ASSERT.
        ASSERT_EQ(process.next_line(Stream::Out), "[sockward] listening on " + bridge + " (group " + group +
                                                      "), proxying an allowlist of read verbs to " +
                                                      dir.file("docker.sock"));
        struct stat st {};
        ASSERT_EQ(::stat(bridge.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // The mask drops the file type bits and keeps the set-id and sticky bits, so a stray one
        // of those fails the test too.
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(st.st_gid, ::getegid());

        // The signal goes out only once the bridge is found serving, so the stop is tested on a
        // running service and not on one still starting.
        wait_until_serving(bridge);
        process.send_signal(c.signal_number);
        EXPECT_EQ(process.next_line(Stream::Out), "[sockward] shutting down...");
        EXPECT_EQ(process.wait_exit(), 0);
        EXPECT_EQ(process.output(Stream::Err), "");
        EXPECT_TRUE(fs::exists(bridge));
    }
}

// Unlike the socket's fixed mode, the directories follow the umask: 0777 less 027 is 0750, at both
// levels created.
TEST(Startup, DirectoriesCreatedUnderTheUmask) {
    TempDir dir;
    std::ofstream(dir.file("docker.sock"));
    const std::string bridge = dir.file("a/b/bridge.sock");
    ServiceProcess process(environment(dir.file("docker.sock"), bridge, own_group_name()), ProcessOptions::with_umask(027));
    // The text is checked elsewhere; here the line only tells that the set-up is done and the
    // directories can be examined.
    ASSERT_TRUE(process.next_line(Stream::Out));
    for (const char* created : {"a", "a/b"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.file(created).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u) << created;
    }
}

// Group problems are warnings: the service starts anyway, and says the configured group.
TEST(Startup, GroupWarnings) {
    const bool root = ::geteuid() == 0;
    const passwd* nobody = ::getpwnam("nobody");
    const struct {
        std::string name;
        std::string group_setting;  // as set in the environment
        // The "listening on" line prints the name raw, with a real tab and plain quotes, while the
        // warning escapes them.
        std::string group_shown;    // in the "listening on" line
        std::function<std::string(const std::string& bridge)> warning;
        // Left empty, the service runs as the user running the test.
        std::optional<std::pair<uid_t, gid_t>> run_as;
    } cases[] = {
        {"unknown group", "no-such-group", "no-such-group",
         [](auto&) {
             return "WARNING: could not resolve group \"no-such-group\" (group \"no-such-group\" does not exist)" +
                    GROUP_WARNING_TAIL;
         },
         {}},
        {"quoted with escapes", "no\tsuch \"group\"", "no\tsuch \"group\"",
         [](auto&) {
             // The doubled backslashes are C++ escapes: the warning itself shows a backslash
             // followed by t, not a tab.
             return "WARNING: could not resolve group \"no\\tsuch \\\"group\\\"\" (group \"no\\tsuch \\\"group\\\"\" "
                    "does not exist)" + GROUP_WARNING_TAIL;
         },
         {}},
        {"not a member of the group", "root", "root",
         [](auto& bridge) {
             return "WARNING: chown " + bridge + " to group \"root\" failed (EPERM: Operation not permitted)" +
                    GROUP_WARNING_TAIL;
         },
         root && nobody ? std::optional(std::pair(nobody->pw_uid, nobody->pw_gid)) : std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The chown case needs a user who may not hand the socket to group root: nobody when the
        // test runs as root, otherwise the test's own user. It is passed over when root finds no
        // nobody, or when a plain user finds no group 0.
        if (!c.run_as && c.name == "not a member of the group" && (root || ::getgrgid(0) == nullptr)) continue;
        TempDir dir;
        fs::permissions(dir.path(), fs::perms::all);  // reachable for a user dropped to
        std::ofstream(dir.file("docker.sock"));
        const std::string bridge = dir.file("bridge.sock");
        ProcessOptions options;
        options.run_as = c.run_as;
        ServiceProcess process(environment(dir.file("docker.sock"), bridge, c.group_setting), options);
        // The warning and the listening line come on different streams, so their order relative to
        // each other is not tested.
        EXPECT_EQ(process.next_line(Stream::Err), "[sockward] " + c.warning(bridge));
        EXPECT_EQ(process.next_line(Stream::Out), "[sockward] listening on " + bridge + " (group " + c.group_shown +
                                                      "), proxying an allowlist of read verbs to " +
                                                      dir.file("docker.sock"));
        struct stat st {};
        ASSERT_EQ(::stat(bridge.c_str(), &st), 0);
        // The mode must be set even though the group could not be.
        EXPECT_EQ(st.st_mode & 07777, 0660u);
    }
}

}  // namespace
}  // namespace sockward::test
