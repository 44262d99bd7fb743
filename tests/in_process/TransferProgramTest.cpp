// The transfer program as the agent sees it: the real one from the build, and stand-ins (shell
// scripts) that fail the ways a child process can.
#include "adapters/analytics/AnalyticsClient.h"
#include "adapters/process/ChildProcess.h"
#include "adapters/transfer/TransferProgram.h"
#include "adapters/updater/feed/FeedWire.h"
#include "adapters/updater/feed/URLPolicy.h"
#include "tests/TempDir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace ampora;
using ampora::test::TempDir;
using process::ChildProcess;
using transfer::TransferProgram;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every test of this program runs the build's transfer program unless it says otherwise.
const bool realProgramSet = (TransferProgram::setPathForTesting(AMPORA_TRANSFER_PROGRAM), true);

// The program's path is one setting for the whole process, so a test that installs a script
// changes it for every later transfer until the path is set back.
class StandInProgram : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so the next test finds the real program again.
    void TearDown() override { TransferProgram::setPathForTesting(AMPORA_TRANSFER_PROGRAM); }

    // Makes a shell script with body the transfer program.
    fs::path standIn(const std::string& body) {
        auto script = tmp_ / ("stand-in-" + std::to_string(++count_));
        test::writeFile(script, "#!/bin/sh\n" + body + "\n");
        // The script is started by its path and needs the execute bit.
        chmod(script.c_str(), 0755);
        TransferProgram::setPathForTesting(script);
        return script;
    }

    TempDir tmp_;
    int count_ = 0;
};

// The small limit of 1000 bytes is what makes an announced 2000 or a flood of 3000000 too much in
// the table below. The limit argument bounds the whole run of the child, while timeout is part of
// what the program is asked to do.
TransferProgram::Request fetch(std::string url, std::chrono::milliseconds limit = 5s) {
    TransferProgram::Request request;
    request.url = std::move(url);
    request.maxBytes = 1000;
    request.timeout = 5s;
    request.timeLimit = limit;
    return request;
}

} // namespace

TEST_F(StandInProgram, WhateverTheProgramDoesTheAnswerSaysIt) {
    using Outcome = TransferProgram::Outcome;
    // The detail is a piece of the expected text, not the whole of it, and is not compared in the
    // row for a status. Rows that hang set a limit of 300 ms, which the message reports rounded up
    // to 1 second; the other rows keep 5 s.
    struct Case {
        const char* name;
        const char* script;
        Outcome outcome;
        const char* detail;
        std::chrono::milliseconds limit = 5s;
    } cases[] = {
        {"answers", "printf 'ok 3\\nabc'", Outcome::done, ""},
        {"answers with a status", "echo 'fail status 404'; exit 1", Outcome::status, "404"},
        {"cannot connect", "echo 'fail transfer Could not resolve host'; exit 1", Outcome::failed, "Could not resolve host"},
        {"refuses the address", "echo 'fail refused the address is read differently by libcurl'; exit 1",
         Outcome::refused, "read differently"},
        {"ends without an answer", "echo 'error while loading shared libraries' >&2; exit 127", Outcome::broken,
         "ended with status 127 without an answer: error while loading shared libraries"},
        {"is killed", "kill -9 $$", Outcome::broken, "ended by signal 9"},
        {"hangs", "sleep 30", Outcome::broken, "did not finish within 1 seconds", 300ms},
        {"hangs with its output closed", "exec >&- 2>&-; sleep 30", Outcome::broken, "did not finish", 300ms},
        {"floods its error output", "yes >&2", Outcome::broken, "did not finish", 300ms},
        {"prints garbage", "echo hello", Outcome::broken, "cannot be read"},
        {"says ok but fails", "printf 'ok 3\\nabc'; exit 1", Outcome::broken, "cannot be read"},
        {"sends less than it announces", "printf 'ok 5\\nabc'", Outcome::broken, "cannot be read"},
        {"announces more than allowed", "printf 'ok 2000\\n'", Outcome::broken, "cannot be read"},
        {"sends more than allowed", "head -c 3000000 /dev/zero; sleep 30", Outcome::broken, "longer than the transfer allows"},
        {"fails with an unknown kind", "echo 'fail weird x'; exit 1", Outcome::broken, "cannot be read"},
        {"refuses its arguments", "echo 'fail usage unknown argument --x'; exit 2", Outcome::broken,
         "refused its arguments: unknown argument --x"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        standIn(c.script);
        auto started = std::chrono::steady_clock::now();
        auto answer = TransferProgram::run(fetch("https://updates.ampora.example/feed.xml", c.limit));
        // Well below the 30 s that the hanging scripts sleep: run has to give up on the child at
        // its limit instead of waiting for it to end, even when the child has closed its output.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_EQ(answer.outcome, c.outcome) << answer.detail;
        // A status answer carries its code as a number in a field of its own, so the text is not
        // looked at here.
        if (c.outcome == Outcome::status) {
            EXPECT_EQ(answer.status, 404);
        } else {
            EXPECT_NE(answer.detail.find(c.detail), std::string::npos) << answer.detail;
        }
        if (c.outcome == Outcome::done) {
            EXPECT_EQ(answer.body, "abc");
        }
    }
}

TEST_F(StandInProgram, AMissingProgramFailsTheTransfer) {
    // The folder nowhere is never made, so the start itself fails. That counts as broken, like a
    // program that starts and misbehaves, and not as a failed transfer.
    TransferProgram::setPathForTesting(tmp_ / "nowhere" / "ampora-transfer");
    auto answer = TransferProgram::run(fetch("https://updates.ampora.example/feed.xml"));
    EXPECT_EQ(answer.outcome, TransferProgram::Outcome::broken);
    EXPECT_NE(answer.detail.find("cannot start the transfer program"), std::string::npos) << answer.detail;
}

TEST_F(StandInProgram, TheAppSecretReachesTheProgramOnItsInputOnly) {
    auto seen = tmp_ / "seen";
    fs::create_directories(seen);
    // The script records its arguments, environment and input, each in a file under seen. Its cat
    // ends only when the input is closed, so the answer comes after everything was read; ok 0
    // announces an empty body and lets the client count the send as successful.
    standIn(fmt::format("printf '%s\\n' \"$0\" \"$@\" > {0}/args; env > {0}/env; cat > {0}/input; echo 'ok 0'",
                        seen.string()));
    const std::string secret = "9c1f0e7a-secret-of-the-test";
    analytics::Configuration config;
    config.stateDirectory = tmp_ / "state";
    config.ingestionURL = "http://127.0.0.1:1/ingest";
    config.appVersion = "1.0";
    // The summary arrives through a callback, so the test waits on a future, with 30 s as the
    // bound. A promise takes one value only; the test relies on a single summary for this start.
    std::promise<analytics::SendSummary> done;
    analytics::startWithConfiguration(secret, {analytics::Service::usageAnalytics}, config,
                                      [&](const analytics::SendSummary& summary) { done.set_value(summary); });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get().sent, 1u);

    auto args = test::readFile(seen / "args");
    auto env = test::readFile(seen / "env");
    // Finding the address first shows that the arguments were really recorded; without that, the
    // missing secret in the next check would prove nothing.
    EXPECT_NE(args.find("--url=http://127.0.0.1:1/ingest"), std::string::npos) << args;
    EXPECT_EQ(args.find(secret), std::string::npos) << args;
    EXPECT_EQ(env.find(secret), std::string::npos) << env;
    EXPECT_EQ(env.find("HOME="), std::string::npos) << "a fixed environment: " << env;
    // The secret travels as a header line with its own line end, within what the program reads
    // from its input.
    EXPECT_NE(test::readFile(seen / "input").find("X-Ampora-App-Secret: " + secret + "\n"), std::string::npos);
}

// The real program applies the agent's rules again, whatever the agent asked of it.
TEST(TransferProgramChecks, RefusesWhatTheAgentWouldRefuse) {
    struct Case {
        const char* url;
        bool allowFileURLs;
        const char* reason;
    } cases[] = {
        {"file:///etc/hostname", false, "file addresses are not accepted"},
        {"http://updates.ampora.example/feed.xml", false, "http is accepted only for loopback addresses"},
        {"https://user:pw@updates.ampora.example/feed.xml", false, "credentials"},
        {"ftp://updates.ampora.example/feed.xml", false, "the scheme ftp is not accepted"},
        {"http://127.0.0.1\\.evil.example/", false, "not a URL"},
    };
    // In the last row the string holds a single backslash after a loopback address. It must be
    // turned down as no URL at all, not accepted as plain http to loopback because of how it
    // begins.
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto request = fetch(c.url);
        request.allowFileURLs = c.allowFileURLs;
        auto answer = TransferProgram::run(request);
        EXPECT_EQ(answer.outcome, TransferProgram::Outcome::refused) << answer.detail;
        EXPECT_NE(answer.detail.find(c.reason), std::string::npos) << answer.detail;
    }
}

TEST(TransferProgramChecks, FetchesAndPostsLocally) {
    TempDir tmp;
    test::writeFile(tmp / "feed.xml", "<rss/>");
    auto request = fetch("file://" + (tmp / "feed.xml").string());
    // File addresses are refused unless the request allows them, as the first row of the test
    // above shows.
    request.allowFileURLs = true;
    auto answer = TransferProgram::run(request);
    ASSERT_EQ(answer.outcome, TransferProgram::Outcome::done) << answer.detail;
    EXPECT_EQ(answer.body, "<rss/>");

    request.maxBytes = 3;
    EXPECT_EQ(TransferProgram::run(request).outcome, TransferProgram::Outcome::tooLarge);

    // The feed, read there: its items' file URLs are accepted as the feed's own was.
    const std::string signature = std::string(86, 'A') + "==";
    // The 86 letters and two equals signs are the Base64 form of 64 bytes, the length of an
    // Ed25519 signature. The second item is empty on purpose, to be skipped.
    test::writeFile(tmp / "items.xml",
                    R"(<rss xmlns:au="urn:ampora:update-feed:1"><channel><item><au:buildVersion>2</au:buildVersion>)"
                    R"(<enclosure url="file:///srv/Ampora-2.tar.xz" length="10" au:ed25519Signature=")" +
                        signature + R"("/></item><item/></channel></rss>)");
    // A fresh request, which also brings the limit back from 3 to 1000 bytes.
    request = fetch("file://" + (tmp / "items.xml").string());
    // In this mode the body is not the XML but the program's reading of it, which decodeFeed takes
    // apart below.
    request.mode = TransferProgram::Mode::feed;
    request.allowFileURLs = true;
    answer = TransferProgram::run(request);
    ASSERT_EQ(answer.outcome, TransferProgram::Outcome::done) << answer.detail;
    // The agent reads the items' addresses by the same rules as the program did.
    updater::setFileURLsAllowedForTesting(true);
    auto feed = updater::decodeFeed(answer.body);
    // Set back before the assertions, because a failing ASSERT leaves the test at once and would
    // keep file URLs allowed for the tests that follow.
    updater::setFileURLsAllowedForTesting(false);
    // Two layers are checked: the answer could be decoded, and it holds a feed and not an error.
    ASSERT_TRUE(feed && feed->feed) << answer.body;
    ASSERT_EQ(feed->feed->items.size(), 1u);
    EXPECT_EQ(feed->feed->items[0].archiveURL, "file:///srv/Ampora-2.tar.xz");
    // Items are counted from 1, and a bad one is noted without losing the good one beside it.
    EXPECT_EQ(feed->feed->skipped, std::vector<std::string>{"item 2: no build version"});
    request.url = "file://" + (tmp / "feed.xml").string(); // <rss/>
    answer = TransferProgram::run(request);
    // The transfer is done even though the feed is unusable: the complaint about its content
    // travels inside the body and shows up as the decoded error.
    ASSERT_EQ(answer.outcome, TransferProgram::Outcome::done) << answer.detail;
    feed = updater::decodeFeed(answer.body);
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->error, "the feed has no <channel>");

    // A closed loopback port: the program's own error, not a broken program.
    TransferProgram::Request post;
    post.mode = TransferProgram::Mode::post;
    post.url = "http://127.0.0.1:1/ingest";
    post.timeout = 5s;
    // Longer than the program's own timeout of 5 s, so the program has time to report its failure
    // before the agent would end it and call it broken.
    post.timeLimit = 10s;
    post.headers = "Content-Type: application/json\n";
    post.body = "{}";
    answer = TransferProgram::run(post);
    EXPECT_EQ(answer.outcome, TransferProgram::Outcome::failed) << answer.detail;
}

// The program reads its own /proc/self/limits: the limits it runs under, whoever started it.
TEST(TransferProgramChecks, RunsUnderLimitsOfItsOwn) {
    auto request = fetch("file:///proc/self/limits");
    // The listing is longer than the 1000 bytes that fetch allows.
    request.maxBytes = 64 * 1024;
    request.allowFileURLs = true;
    auto answer = TransferProgram::run(request);
    ASSERT_EQ(answer.outcome, TransferProgram::Outcome::done) << answer.detail;
    // "Max open files            64                   64                   files"
    auto limit = [&](const std::string& name) {
        // The line break before the name and the space after it tie the match to a whole name at
        // the start of a line. The table's heading comes first, so every limit has a line break
        // before it.
        auto at = answer.body.find("\n" + name + " ");
        if (at == std::string::npos) return std::string("missing");
        // Skips the line break and the name, then takes 50 characters, enough for both value
        // columns. For open files, 64 starts 12 characters in and its second copy 33 in, which
        // gives "64 64".
        std::istringstream fields(answer.body.substr(at + 1 + name.size(), 50));
        std::string soft, hard;
        fields >> soft >> hard;
        return soft + " " + hard;
    };
    const auto& limits = TransferProgram::kLimits;
    // A limit of 0 in kLimits stands for none, which the kernel prints as unlimited; 64 becomes
    // "64 64", as the soft and the hard limit must be equal.
    auto both = [](uint64_t value) { return value ? fmt::format("{0} {0}", value) : "unlimited unlimited"; };
    EXPECT_EQ(limit("Max open files"), both(limits.openFiles)) << answer.body;
    EXPECT_EQ(limit("Max core file size"), "0 0") << answer.body;
    // Where no address space limit is set, the child may inherit one from whoever runs the tests,
    // so nothing is expected of it.
    if (limits.addressSpace) {
        EXPECT_EQ(limit("Max address space"), both(limits.addressSpace)) << answer.body;
    }
}

// The input is 1 MiB, more than a pipe holds by default. If run wrote all of it before reading,
// cat would block on its full output and stop reading, and both would wait until the time limit.
TEST(ChildProcessIO, LargeInputAndOutputDoNotDeadlockAndAQuitterCannotKillUs) {
    std::string input(1 << 20, 'x');
    ChildProcess::Options cat;
    cat.argv = {"/bin/cat"};
    cat.input = input;
    cat.timeLimit = 10s;
    auto copied = ChildProcess::run(cat);
    EXPECT_EQ(copied.exitStatus, 0);
    EXPECT_EQ(copied.output.size(), input.size());

    // Quits without reading: the rest of the input is dropped, without SIGPIPE here.
    ChildProcess::Options quitter = cat;
    // The copied options keep the 1 MiB input, so there is still data to write when the child is
    // gone.
    quitter.argv = {"/bin/true"};
    auto quit = ChildProcess::run(quitter);
    EXPECT_EQ(quit.exitStatus, 0);
    EXPECT_FALSE(quit.timedOut);
}

// A descriptor this process opened without O_CLOEXEC (as std::ifstream opens its files) reaches
// no child: a program run sees its standard descriptors (and descriptor 3 when one is handed on),
// a program launched sees its standard ones.
TEST(ChildProcessIO, OnlyTheDescriptorsHandedOnReachAChild) {
    TempDir tmp;
    test::writeFile(tmp / "file", "x");
    int leaked = ::open((tmp / "file").c_str(), O_RDONLY);
    // Descriptors 0 to 2 are expected in every child, so a leak can be told apart only if this one
    // has a higher number.
    ASSERT_GE(leaked, 3);
    auto listed = [](const std::string& text) {
        std::istringstream words(text);
        std::vector<int> fds;
        for (std::string word; words >> word;) fds.push_back(std::stoi(word));
        // Sorted as numbers, because ls orders by name and would put 10 before 2.
        std::sort(fds.begin(), fds.end());
        return fds;
    };

    // The closing exit 0 leaves the shell something to do after ls, so it starts ls as a child
    // instead of becoming it, and $$ names a shell that is still there to be listed.
    ChildProcess::Options list;
    // The shell's own descriptors, listed by a child of it (not by ls about itself).
    list.argv = {"/bin/sh", "-c", "ls /proc/$$/fd; exit 0"};
    list.timeLimit = 10s;
    EXPECT_EQ(listed(ChildProcess::run(list).output), (std::vector<int>{0, 1, 2}));
    // The child sees it as number 3, whatever number it has in this process.
    list.descriptor3 = leaked;
    EXPECT_EQ(listed(ChildProcess::run(list).output), (std::vector<int>{0, 1, 2, 3}));

    auto launched = ChildProcess::launch({"/bin/sleep", "30"});
    ASSERT_FALSE(launched.error) << *launched.error;
    // While a program starts, its loader briefly opens libraries, and those descriptors would show
    // in the list.
    std::this_thread::sleep_for(200ms); // past the program's own start
    std::vector<int> fds;
    // Read from this process, so the descriptor that the listing itself opens does not appear
    // among the child's.
    for (auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", launched.pid)))
        fds.push_back(std::stoi(entry.path().filename().string()));
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
    // Ends the sleep instead of leaving it for the rest of its 30 s; waitpid then collects it so
    // that no zombie stays behind.
    kill(launched.pid, SIGKILL);
    waitpid(launched.pid, nullptr, 0);
    ::close(leaked);
}
