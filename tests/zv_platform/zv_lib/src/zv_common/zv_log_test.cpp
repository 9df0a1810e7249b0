/*
 * Exercises the process-wide ZvLog logger end to end: a fixture starts it in a temporary folder,
 * tests write through it, and the results are read back from the day file and from a captured
 * std::cerr. The logger is one shared instance, so the fixture frees it around each test, and a
 * test that needs another Init first goes through TearDown and SetUp by hand. Expected file names
 * and stamps come from the date tool, which sees the same TZ as the logger; tests move that TZ to
 * change the local day without waiting.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_test_support.h"
#include "support/zv_test_text.h"
#include "zv_common/vm_server_error.h"
#include "zv_common/zv_log.h"

namespace {

const char* const LOG_SOURCE = "src/zv_common/zv_log_test";

// tzset makes the C library in this process reread TZ, while setenv is what hands the same zone to
// the date tool started by DateText. Both are needed, or expected names and stamps would belong to
// another zone than the logger's. The sign in such a TZ text is inverted: "CST-8" means eight
// hours ahead of UTC.
void SetTz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// Strips line ends only; trailing blanks stay, since a date pattern could ask for them.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// The date tool under the TZ of this process.
std::string DateText(const std::string& pattern, const std::string& when = "now") {
    // The arguments go as a vector, so the blanks in a pattern or in "5000 days ago" need no
    // quoting. A failed run marks the test but still returns whatever text came out.
    zvtest::CommandResult r = zvtest::RunArgv({"date", "-d", when, "+" + pattern});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Trimmed(r.out);
}

using zvtest::Lines;

// A folder that cannot be opened gives an empty set, so an empty result does not tell a missing
// folder from an empty one.
std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    closedir(d);
    return names;
}

// A line without its "YYYY/MM/DD HH:MM:SS " stamp; fails the test when the stamp is malformed.
bool IsStamp(const std::string& line) {
    // Each 'd' stands for one digit and the other characters must match exactly. The shape is 20
    // characters long with its closing blank, which is why the stamp alone is substr(0, 19) and
    // the text after it starts at 20.
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A malformed stamp is only a non-fatal failure, so a line shorter than 20 characters is returned
// whole; substr(20) on it would throw.
std::string Unstamped(const std::string& line) {
    EXPECT_TRUE(IsStamp(line)) << line;
    return line.size() >= 20 ? line.substr(20) : line;
}

// The descriptor of this process open on path, or -1.
int OpenDescriptorOf(const std::string& path) {
    // The listing also holds the descriptor that opendir used for it. That one is closed by now,
    // so its readlink fails and it is skipped.
    for (const auto& name : Entries("/proc/self/fd")) {
        char target[4096];
        std::string link = "/proc/self/fd/" + name;
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        // readlink writes no terminating zero, so the text is built from the returned length.
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
            return std::stoi(name);
        }
    }
    return -1;
}

// Gives each test a new logger, its own temporary root and a captured std::cerr. A test may call
// TearDown and then SetUp to start over, but dir_ lives through that pair, so it must remove
// log_dir_ itself if old files would disturb it.
class ZvLogTest : public ::testing::Test {
protected:
    // Must alternate with TearDown: a second SetUp in a row would store the capturing buffer in
    // saved_ and lose the real one of std::cerr.
    void SetUp() override {
        SetTz("CST-8");
        ZvLog::FreeLogger();
        // Empties the text and resets the state flags, because a test that runs SetUp again reuses
        // the same stream.
        captured_.str("");
        captured_.clear();
        saved_ = std::cerr.rdbuf(captured_.rdbuf());
        root_ = dir_.Path() + "/logs";
        log_dir_ = root_ + "/ostrand/";
    }
    // The real buffer goes back before the members are destroyed; otherwise std::cerr would keep
    // pointing into the dead captured_. The logger is also shut down while describer_, whose
    // address Init received, still exists.
    void TearDown() override {
        ZvLog::GetLogger()->Destroy();
        ZvLog::FreeLogger();
        std::cerr.rdbuf(saved_);
        std::cerr.clear();
    }

    ZvLog* Logger() { return ZvLog::GetLogger(); }
    // The return value is Init's own: false for refused arguments, for a folder that cannot be
    // made and for a logger that is already running. With background false, lines are echoed to
    // std::cerr as well.
    bool InitLog(bool background, int keep_days, const std::string& level) {
        return Logger()->Init("ostrand", root_, &describer_, background, keep_days, level);
    }
    // Worked out anew at each call under the current TZ, so after a SetTz it can name another
    // file. Keep the result in a variable when the earlier day's file is still wanted.
    std::string TodayFile() { return log_dir_ + "ostrand-" + DateText("%F") + ".log"; }
    std::vector<std::string> FileLines(const std::string& path) { return Lines(zvtest::ReadFile(path)); }
    std::vector<std::string> EchoLines() { return Lines(captured_.str()); }

    zvtest::TempDir dir_;
    VmServerError describer_;
    std::stringstream captured_;
    std::streambuf* saved_ = nullptr;
    std::string root_;
    std::string log_dir_;
};

TEST_F(ZvLogTest, NothingIsWrittenBeforeInitOrAfterAFailedInit) {
    EXPECT_FALSE(Logger()->IsInitialized());
    // Every write form must refuse on an uninitialised logger, the record lines and the raw Write
    // included.
    EXPECT_FALSE(Logger()->WriteLocalLog(ZV_LOG_ERROR, "early", 1, "f", 1, "F"));
    EXPECT_FALSE(Logger()->WriteLocalLogNew(ZV_LOG_ERROR, 1, "f", 1, "F", "early %s", "x"));
    EXPECT_FALSE(Logger()->TaskLog(1, "t", 2, 0, "u", "d"));
    EXPECT_FALSE(Logger()->SystemLog(2, 0, "u", "d"));
    EXPECT_FALSE(Logger()->Write("raw", true));

    // One bad argument at a time: an empty program name, an empty root, a null describer. The
    // other arguments are good, so each refusal has a single cause.
    EXPECT_FALSE(Logger()->Init("", root_, &describer_, false, 30, "debug"));
    EXPECT_FALSE(Logger()->Init("ostrand", "", &describer_, false, 30, "debug"));
    EXPECT_FALSE(Logger()->Init("ostrand", root_, nullptr, false, 30, "debug"));
    EXPECT_TRUE(Entries(dir_.Path()).empty()) << "no folder is created for bad arguments";

    // A log folder that cannot be created: its parent is a regular file.
    ASSERT_TRUE(zvtest::WriteFile(dir_.File("blocker"), "x"));
    // Making "blocker/ostrand" fails because "blocker" is a file. This Init asked for the
    // foreground, so the empty capture below shows that a failed Init turns on no echo either.
    EXPECT_FALSE(Logger()->Init("ostrand", dir_.File("blocker"), &describer_, false, 30, "debug"));
    EXPECT_FALSE(Logger()->IsInitialized());
    EXPECT_FALSE(Logger()->WriteLocalLog(ZV_LOG_ERROR, "after failed init", 1, "f", 1, "F"));
    EXPECT_EQ(captured_.str(), "") << "not even standard error";
    EXPECT_EQ(zvtest::ReadFile(dir_.File("blocker")), "x");

    // A later Init may try again and then works.
    ASSERT_TRUE(InitLog(false, 30, "debug"));
    EXPECT_TRUE(Logger()->WriteLocalLog(ZV_LOG_DEBUG, "now", 0, "", 0, ""));
    // Exactly one line: the writes refused earlier were not kept back and written later.
    EXPECT_EQ(FileLines(TodayFile()).size(), 1u);
}

TEST_F(ZvLogTest, FileNamingModesAndExactLineFormat) {
    // Taken before Init and again after the last write, to bracket the stamps. The fields run from
    // year to second with fixed widths, so comparing the texts compares the times.
    std::string before = DateText("%Y/%m/%d %H:%M:%S");
    ASSERT_TRUE(InitLog(false, 30, "debug"));
    // It asks for the background and for errors only. The echo and the debug lines expected
    // further down show that the first settings stay in force.
    EXPECT_FALSE(InitLog(true, 1, "error")) << "a second Init is refused";
    // Nothing has been written yet, so it is Init itself that creates the day's file.
    ASSERT_EQ(Entries(log_dir_), std::set<std::string>{"ostrand-" + DateText("%F") + ".log"});
    zvtest::CommandResult modes = zvtest::RunArgv({"stat", "-c", "%a", log_dir_, TodayFile()});
    EXPECT_EQ(modes.out, "755\n644\n");
    int fd = OpenDescriptorOf(TodayFile());
    ASSERT_GT(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "tools started by the daemon do not inherit the log";
    // In append mode the system places each write at the current end of the file.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_APPEND, 0);

    // The first five fields are the arguments of one WriteLocalLog call; want is the whole line
    // after the stamp.
    struct Case {
        int level;
        int code;
        std::string message, source, function;
        int line;
        std::string want;
    };
    // ERROR and WARN lines carry the code and its description, and a code without a description
    // leaves nothing after the '#', as in "[ERROR:727#]". DEBUG lines drop the code, as the row
    // with 7 shows. The line number appears only with a source: 99 vanishes without one, "src/x"
    // gives "src/x:-3" and a function alone gives ":F". The message is never read as a format, so
    // "100% %s %d" comes out unchanged.
    const std::vector<Case> cases = {
        {ZV_LOG_ERROR, 498, "the source bitmap size and target size invalid, source_size: 10, target_size: 3",
         "src/zv_common/zv_util", "ConvertBitmap", 3225,
         "ostrand [ERROR:498#source/target bitmap size is not divided with no remainder by target/source bitmap "
         "size]: the source bitmap size and target size invalid, source_size: 10, target_size: 3. "
         "src/zv_common/zv_util:3225:ConvertBitmap"},
        {ZV_LOG_WARN, 0, "warned", "ostrand_application", "Main", 12,
         "ostrand [WARN:0#Generic success]: warned. ostrand_application:12:Main"},
        {ZV_LOG_DEBUG, 7, "plain", "", "", 99, "ostrand [DEBUG]: plain. "},
        {ZV_LOG_DEBUG, 0, "fn only", "", "F", 5, "ostrand [DEBUG]: fn only. :F"},
        {ZV_LOG_DEBUG, 0, "src only", "src/x", "", -3, "ostrand [DEBUG]: src only. src/x:-3"},
        {ZV_LOG_ERROR, 727, "no row", "s", "f", 1, "ostrand [ERROR:727#]: no row. s:1:f"},
        {ZV_LOG_ERROR, -1, "negative", "s", "f", 1, "ostrand [ERROR:-1#]: negative. s:1:f"},
        {ZV_LOG_WARN, 3, "trailing blank kept", "s", "f", 1, "ostrand [WARN:3#Object repeat ]: trailing blank kept. s:1:f"},
        {ZV_LOG_ERROR, 4502, "100% %s %d", "s", "f", 1,
         "ostrand [ERROR:4502#VM's PCI is passthrough, memory should be 100% reserve]: 100% %s %d. s:1:f"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(Logger()->WriteLocalLog(c.level, c.message, c.code, c.source, c.line, c.function));
    }
    for (int bad_level : {0, 4, -1}) {
        EXPECT_FALSE(Logger()->WriteLocalLog(bad_level, "bad level", 0, "s", 1, "f"));
    }
    EXPECT_FALSE(Logger()->WriteLocalLog(ZV_LOG_ERROR, "", 0, "s", 1, "f"));
    std::string after = DateText("%Y/%m/%d %H:%M:%S");

    std::vector<std::string> lines = FileLines(TodayFile());
    // Equal counts also prove that the refused levels and the empty message left no line behind.
    // It has to be fatal, since the loop indexes cases by line.
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(Unstamped(lines[i]), cases[i].want);
        std::string stamp = lines[i].substr(0, 19);
        EXPECT_LE(before, stamp);
        EXPECT_GE(after, stamp);
    }
    EXPECT_EQ(EchoLines(), lines) << "the foreground echo carries the same lines";
}

TEST_F(ZvLogTest, RootWithTrailingSlashUsesTheSameFolder) {
    // log_dir_ was set in SetUp and keeps its single slash, so only the root given to Init
    // changes.
    root_ += "/";
    ASSERT_TRUE(InitLog(true, 30, "debug"));
    EXPECT_TRUE(Logger()->WriteLocalLog(ZV_LOG_DEBUG, "x", 0, "", 0, ""));
    std::string plain = dir_.Path() + "/logs/ostrand/ostrand-" + DateText("%F") + ".log";
    EXPECT_EQ(FileLines(plain).size(), 1u);
    EXPECT_EQ(captured_.str(), "") << "nothing echoed in the background";
}

TEST_F(ZvLogTest, LevelMaskFiltersTheFileButNotTheEcho) {
    struct Case {
        const char* level;
        std::vector<std::string> in_file;
    };
    // The names match in lower case only: "ERROR" and an unknown word both behave like "debug" and
    // let everything into the file.
    const Case cases[] = {
        {"error", {"E"}},
        {"warn", {"W", "E"}},
        {"debug", {"D", "W", "E"}},
        {"ERROR", {"D", "W", "E"}},
        {"anything", {"D", "W", "E"}},
    };
    for (const auto& c : cases) {
        // A running logger refuses another Init, so each row needs a new one. The rows share dir_,
        // hence the rm below, which keeps the lines of the previous row out of the count.
        TearDown();
        SetUp();
        zvtest::RunArgv({"rm", "-rf", log_dir_});
        ASSERT_TRUE(InitLog(false, 30, c.level)) << c.level;
        // The call returns true even when the mask keeps the line out of the file, so true does
        // not mean that the line was stored.
        EXPECT_TRUE(Logger()->WriteLocalLog(ZV_LOG_DEBUG, "D", 0, "", 0, ""));
        EXPECT_TRUE(Logger()->WriteLocalLog(ZV_LOG_WARN, "W", 0, "", 0, ""));
        EXPECT_TRUE(Logger()->WriteLocalLog(ZV_LOG_ERROR, "E", 0, "", 0, ""));
        std::vector<std::string> messages;
        for (const auto& line : FileLines(TodayFile())) {
            std::string rest = Unstamped(line);
            // Skips past the closing "]: " and takes one letter: "ostrand [WARN:0#Generic
            // success]: W. " gives "W".
            messages.push_back(rest.substr(rest.find("]: ") + 3, 1));
        }
        EXPECT_EQ(messages, c.in_file) << c.level;
        EXPECT_EQ(EchoLines().size(), 3u) << c.level;
    }
}

// Only "%s" is a placeholder. The format is split at the placeholders and the texts go between the
// pieces; null texts are dropped before they are counted. Too few texts give an empty message, and
// an empty message writes no line although the call returns true.
TEST_F(ZvLogTest, FormatPlaceholderRules) {
    ASSERT_TRUE(InitLog(true, 30, "debug"));
    // Typed as const char*, so both a null pointer variable and the bare nullptr literal are
    // covered below.
    const char* null_text = nullptr;
    std::string text = "str";
    EXPECT_TRUE(Logger()->WriteLocalLogNew(ZV_LOG_DEBUG, 0, "", 0, "", "open %s failed", "vda"));
    // An empty piece comes out as a blank: this format starts with a placeholder and gives " abc",
    // and "%s%s" gives " a b".
    EXPECT_TRUE(Logger()->WriteLocalLogNew(ZV_LOG_DEBUG, 0, "", 0, "", "%s", "abc"));
    EXPECT_TRUE(Logger()->WriteLocalLogNew(ZV_LOG_DEBUG, 0, "", 0, "", "%s%s", "a", "b"));
    // Two placeholders and text after the last, a null first argument: 3 pieces, 1 text.
    EXPECT_TRUE(Logger()->WriteLocalLogNew(ZV_LOG_DEBUG, 0, "", 0, "", "x %s y %s z", null_text, "b"));
    // Ending with the second placeholder: 2 pieces, 1 text, so "b" moves up.
    EXPECT_TRUE(Logger()->WriteLocalLogNew(ZV_LOG_DEBUG, 0, "", 0, "", "x %s y %s", nullptr, "b"));
    // "%d" is ordinary text here and takes no argument, so the only text fills the "%s" and the
    // result is "%d and str".
    EXPECT_TRUE(Logger()->WriteLocalLogNew(ZV_LOG_DEBUG, 0, "", 0, "", "%d and %s", text));
    // A doubled percent sign is no escape: the first '%' stays, the "%s" behind it is replaced,
    // and the result is "%q".
    EXPECT_TRUE(Logger()->WriteLocalLogNew(ZV_LOG_DEBUG, 0, "", 0, "", "%%s", "q"));
    EXPECT_TRUE(Logger()->WriteLocalLogNew(ZV_LOG_DEBUG, 0, "", 0, "", "no placeholder"));
    EXPECT_TRUE(Logger()->WriteLocalLogNew(ZV_LOG_DEBUG, 0, "", 0, "", "one %s", "a", "ignored"));
    EXPECT_TRUE(Logger()->WriteLocalLogNew(ZV_LOG_DEBUG, 0, "", 0, "", "", "x")) << "empty format";
    // Three placeholders against one text is too few, so no line appears for this call.
    EXPECT_TRUE(Logger()->WriteLocalLogNew(ZV_LOG_DEBUG, 0, "", 0, "", "%s %s %s", "only one"));
    EXPECT_FALSE(Logger()->WriteLocalLogNew(9, 0, "", 0, "", "bad level %s", "x"));

    std::vector<std::string> got;
    for (const auto& line : FileLines(TodayFile())) {
        got.push_back(Unstamped(line));
    }
    // Eight lines for eleven accepted calls. The three without a line are the null text in "x %s y
    // %s z", the empty format and the one with three placeholders for one text.
    const std::vector<std::string> want = {
        "ostrand [DEBUG]: open vda failed. ", "ostrand [DEBUG]:  abc. ",    "ostrand [DEBUG]:  a b. ",
        "ostrand [DEBUG]: x b y . ",         "ostrand [DEBUG]: %d and str. ", "ostrand [DEBUG]: %q. ",
        "ostrand [DEBUG]: no placeholder. ", "ostrand [DEBUG]: one a. ",
    };
    EXPECT_EQ(got, want);

    // The same rules seen on the formatter alone, where a mismatch shows as an empty text instead
    // of a missing line.
    EXPECT_EQ(ZvLog::CreateLogStr(""), "");
    EXPECT_EQ(ZvLog::CreateLogStr("a%sb", "x"), "axb");
    EXPECT_EQ(ZvLog::CreateLogStr("%s=%s", "k", std::string("v")), " k=v");
    EXPECT_EQ(ZvLog::CreateLogStr("x %s y %s z", nullptr, "b"), "");
}

// The one call form: the place is the call's own (or the one it is given), integers and
// enumerations are decimal, texts are escaped, a piece is written as it is and a null piece
// is left out as the logger leaves out null texts.
enum class ZvLogTestKind { kOne = 1, kSeven = 7 };

// Passes on a place handed in by its caller, so the line names src/other:77:Caller and not this
// function.
void LogForCaller(int line, const char* function) {
    zv_log::Line(ZV_LOG_WARN, 0, "src/other", line, function, "for caller %s", "x");
}

TEST_F(ZvLogTest, TheCallFormWritesItsPlaceAndEscapesTexts) {
    ASSERT_TRUE(InitLog(true, 30, "debug"));
    // Holds a line break followed by something that looks like a log head, and a backslash. They
    // must come out as \x0a and \x5c on the same line.
    const std::string name = "vm\n[ERROR:1#forged]\\";
    // Already escaped, so it is passed as a piece below. As a plain text its backslash would be
    // escaped again and "\x09" would turn into "\x5cx09".
    const std::string piece = "already " + ZvLogText("a\tb");
    const char* none = nullptr;
    // The call must stay on the very next line: want is built from this number, so anything put
    // between the two breaks the comparison. The same holds for the other __LINE__ constants in
    // this test.
    const int line = __LINE__ + 1;
    EXPECT_TRUE(ZV_LOG(ZV_LOG_ERROR, 4, "name: %s, size: %s, left: %s, piece: %s", name, 4096u, -3, ZvLogPiece(piece)));
    // This form replaces the function name but keeps the source and line of the call. The
    // enumeration value is written as its number, 7.
    const int as_line = __LINE__ + 1;
    EXPECT_TRUE(ZV_LOG_AS("HandleOther", ZV_LOG_WARN, 0, "literal %s, kind %s", "text", ZvLogTestKind::kSeven));
    // Here the source is replaced and the function stays TestBody, the name gtest gives a test's
    // method. The argument is the largest 64-bit value, which a signed conversion would show as
    // -1.
    const int from_line = __LINE__ + 1;
    EXPECT_TRUE(ZV_LOG_FROM("src/driver", ZV_LOG_ERROR, 4, "big %s", UINT64_MAX));
    // This form writes no place at all. The value needs 41 bits, so a cut to 32 bits would show as
    // 0.
    EXPECT_TRUE(ZV_LOG_BARE(ZV_LOG_DEBUG, 0, "bare %s", static_cast<uint64_t>(1) << 40));
    LogForCaller(77, "Caller");
    // A null piece is left out, as the logger leaves out a null text.
    const int null_line = __LINE__ + 1;
    ZV_LOG(ZV_LOG_ERROR, 4, "null %s", ZvLogPiece(none));
    // A line finished elsewhere is written as it is, placeholders and all.
    const int whole_line = __LINE__ + 1;
    EXPECT_TRUE(ZV_LOG(ZV_LOG_WARN, 4, ZvLogPiece(std::string("%s finished ") + ZvLogText("a\nb"))));
    // With a null piece as the whole message nothing is left to write and the call gives false,
    // unlike "null %s" above, which still has text of its own.
    EXPECT_FALSE(ZV_LOG(ZV_LOG_WARN, 4, ZvLogPiece(none)));
    std::vector<std::string> got;
    for (const auto& l : FileLines(TodayFile())) {
        got.push_back(Unstamped(l));
    }
    const std::vector<std::string> want = {
        "ostrand [ERROR:4#Parameter invalid]: name: vm\\x0a[ERROR:1#forged]\\x5c, size: 4096, left: -3, piece: "
        "already a\\x09b. src/zv_common/zv_log_test:" +
            std::to_string(line) + ":TestBody",
        "ostrand [WARN:0#Generic success]: literal text, kind 7. src/zv_common/zv_log_test:" +
            std::to_string(as_line) + ":HandleOther",
        "ostrand [ERROR:4#Parameter invalid]: big 18446744073709551615. src/driver:" + std::to_string(from_line) +
            ":TestBody",
        "ostrand [DEBUG]: bare 1099511627776. ",
        "ostrand [WARN:0#Generic success]: for caller x. src/other:77:Caller",
        "ostrand [ERROR:4#Parameter invalid]: null . src/zv_common/zv_log_test:" + std::to_string(null_line) +
            ":TestBody",
        "ostrand [WARN:4#Parameter invalid]: %s finished a\\x0ab. src/zv_common/zv_log_test:" +
            std::to_string(whole_line) + ":TestBody",
    };
    EXPECT_EQ(want, got);
}

TEST_F(ZvLogTest, RecordLinesReachTheFileWhateverTheMask) {
    ASSERT_TRUE(InitLog(true, 30, "error"));
    // Record lines are stamped with dashes, not slashes, so this bracket needs its own pattern;
    // mixed separators would make the text comparison meaningless.
    std::string before = DateText("%Y-%m-%d %H:%M:%S");
    EXPECT_TRUE(Logger()->TaskLog(12, "backup", 3, 0, "admin", "done"));
    EXPECT_TRUE(Logger()->SystemLog(4, -2, "root", "start"));
    std::string after = DateText("%Y-%m-%d %H:%M:%S");
    std::vector<std::string> lines = FileLines(TodayFile());
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_LE(before, line.substr(0, 19));
        EXPECT_GE(after, line.substr(0, 19));
        EXPECT_EQ(line[19], ' ');
    }
    // Record lines carry neither program name nor level: the first bracket follows the stamp
    // directly.
    EXPECT_EQ(lines[0].substr(20), "[task id=12][task name=backup][opcode=3][error_code=0][username=admin][description=done]");
    EXPECT_EQ(lines[1].substr(20), "[opcode=4][error_code=-2][username=root][description=start]");
}

// A task's name, a user and a description come from the peer that asked: a record line shows
// them escaped, one record to a line.
TEST_F(ZvLogTest, RecordLinesShowTheirTextsOnOneLine) {
    ASSERT_TRUE(InitLog(true, 30, "debug"));
    // Written raw, this would end the record and start a second line that looks like a genuine
    // one.
    const std::string forged = "x\n2026/12/28 00:00:00 [task id=1]";
    const std::string shown = "x\\x0a2026/12/28 00:00:00 [task id=1]";
    // task selects TaskLog or SystemLog; name is unused for the latter. Line feed, carriage
    // return, tab, backslash and the escape byte that starts a terminal control sequence each
    // appear in some row.
    const struct {
        bool task;
        std::string name;
        std::string user;
        std::string description;
        std::string want;
    } cases[] = {
        {true, forged, "admin", "done",
         "[task id=12][task name=" + shown + "][opcode=3][error_code=0][username=admin][description=done]"},
        {true, "backup", "a\rb", "tab\there\\",
         "[task id=12][task name=backup][opcode=3][error_code=0][username=a\\x0db]"
         "[description=tab\\x09here\\x5c]"},
        {false, "", forged, "start", "[opcode=4][error_code=-2][username=" + shown + "][description=start]"},
        {false, "", "root", "\x1b[2J" + forged,
         "[opcode=4][error_code=-2][username=root][description=\\x1b[2J" + shown + "]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // Counted anew for each row because the rows share one file; a break that got through
        // would add two lines and not one.
        const size_t before = FileLines(TodayFile()).size();
        if (c.task) {
            EXPECT_TRUE(Logger()->TaskLog(12, c.name, 3, 0, c.user, c.description));
        } else {
            EXPECT_TRUE(Logger()->SystemLog(4, -2, c.user, c.description));
        }
        const std::vector<std::string> lines = FileLines(TodayFile());
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back().substr(20), c.want);
    }
}

TEST_F(ZvLogTest, RetentionSweepWithDatedFiles) {
    struct Case {
        int keep_days;
        int first_removed;  // files dated this many days back or more go; -1: none go
    };
    // The limit is inclusive: with keep_days 7 the file of 6 days ago stays and that of 7 days ago
    // goes. Zero and negative values act like 1, so today's file always survives, and 30000
    // reaches back further than the oldest file here.
    const Case cases[] = {{90, 90}, {1, 1}, {7, 7}, {0, 1}, {-5, 1}, {30000, -1}};
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        zvtest::RunArgv({"rm", "-rf", log_dir_});
        ASSERT_EQ(zvtest::RunArgv({"mkdir", "-p", log_dir_}).exit_code, 0);
        std::vector<std::string> dated;
        // The ages sit on and next to the limits in the table, for instance 89, 90 and 91, so a
        // limit off by one day shows up.
        for (int back : {0, 1, 2, 6, 7, 8, 29, 30, 89, 90, 91, 365, 4000}) {
            std::string name = "ostrand-" + DateText("%F", std::to_string(back) + " days ago") + ".log";
            ASSERT_TRUE(zvtest::WriteFile(log_dir_ + name, "old\n"));
            dated.push_back(name);
        }
        // None of these is a dated log file of this program, so each must survive: another ending,
        // an underscore for the dash, no date, another program's name and a folder.
        const std::vector<std::string> others = {"ostrand.pid", "ostrand_old.log", "ostrand-bak",
                                                 "velmora-2000-01-01.log", "ostrand-1999-01-01.log.d"};
        for (const auto& name : others) {
            // The last letter decides: "ostrand.pid" and "ostrand-1999-01-01.log.d" become
            // folders, the other three become files.
            if (name.back() == 'd') {
                ASSERT_EQ(mkdir((log_dir_ + name).c_str(), 0755), 0);
            } else {
                ASSERT_TRUE(zvtest::WriteFile(log_dir_ + name, "x"));
            }
        }
        ASSERT_TRUE(zvtest::WriteFile(log_dir_ + "ostrand", "x"));

        // Init does the sweep itself, which is why the folder is compared before any line is
        // written.
        ASSERT_TRUE(InitLog(true, c.keep_days, "debug"));
        std::set<std::string> want(others.begin(), others.end());
        // Must list the same ages in the same order as the loop that filled dated, since the two
        // are matched by index.
        const int backs[] = {0, 1, 2, 6, 7, 8, 29, 30, 89, 90, 91, 365, 4000};
        for (size_t i = 0; i < dated.size(); ++i) {
            if (c.first_removed < 0 || backs[i] < c.first_removed) {
                want.insert(dated[i]);
            }
        }
        // A plain file named just "ostrand" sorts before every dated name and always goes.
        EXPECT_EQ(Entries(log_dir_), want) << "keep_days " << c.keep_days;

        // A line reads no folder: a file that turns up later waits for the next start or day.
        std::string late = "ostrand-" + DateText("%F", "5000 days ago") + ".log";
        ASSERT_TRUE(zvtest::WriteFile(log_dir_ + late, "late"));
        EXPECT_TRUE(Logger()->WriteLocalLog(ZV_LOG_DEBUG, "line", 0, "", 0, ""));
        EXPECT_EQ(Entries(log_dir_).count(late), 1u);
        EXPECT_EQ(Entries(log_dir_).count("ostrand-" + DateText("%F") + ".log"), 1u) << "today's file stays";
        // Only the last line is looked at, because today's file was made beforehand with "old" in
        // it and is appended to.
        EXPECT_EQ(FileLines(TodayFile()).back().substr(20), "ostrand [DEBUG]: line. ");
    }
}

TEST_F(ZvLogTest, DayChangeRollsToTheNewDaysFile) {
    // Fourteen hours ahead of UTC; "BEHIND+12" below is twelve hours behind it. The 26 hours
    // between them exceed a full day, so the local date differs at whatever time the test runs.
    SetTz("AHEAD-14");
    ASSERT_TRUE(InitLog(true, 30, "debug"));
    std::string first_file = TodayFile();
    EXPECT_TRUE(Logger()->WriteLocalLog(ZV_LOG_DEBUG, "before roll", 0, "", 0, ""));
    // Left alone by the lines of the day, swept when the day changes.
    std::string stale = log_dir_ + "ostrand-" + DateText("%F", "5000 days ago") + ".log";
    ASSERT_TRUE(zvtest::WriteFile(stale, "old"));
    EXPECT_TRUE(Logger()->WriteLocalLog(ZV_LOG_DEBUG, "same day", 0, "", 0, ""));
    EXPECT_EQ(access(stale.c_str(), F_OK), 0);
    // Twenty-six hours earlier in local time: the local date is another one.
    SetTz("BEHIND+12");
    // TodayFile now answers for the new zone, while first_file still holds the earlier name.
    std::string second_file = TodayFile();
    ASSERT_NE(first_file, second_file);
    EXPECT_TRUE(Logger()->WriteLocalLog(ZV_LOG_DEBUG, "after roll", 0, "", 0, ""));
    EXPECT_NE(access(stale.c_str(), F_OK), 0);
    EXPECT_TRUE(Logger()->WriteLocalLog(ZV_LOG_DEBUG, "again", 0, "", 0, ""));
    std::vector<std::string> first = FileLines(first_file);
    std::vector<std::string> second = FileLines(second_file);
    // Two lines in each file: the roll neither repeats a line in both files nor sends the second
    // line of the new day back to the old file.
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(Unstamped(first[0]), "ostrand [DEBUG]: before roll. ");
    EXPECT_EQ(Unstamped(second[0]), "ostrand [DEBUG]: after roll. ");
    EXPECT_EQ(second[0].substr(0, 10), DateText("%Y/%m/%d")) << "stamped in the new local time";
}

TEST_F(ZvLogTest, UnopenableDayFileNeitherStallsNorLosesTheEcho) {
    SetTz("AHEAD-14");
    ASSERT_TRUE(InitLog(false, 30, "debug"));
    // Twenty-six hours earlier: always another local date.
    SetTz("BEHIND+12");
    // The new day's file cannot be opened: a folder stands in its place.
    ASSERT_EQ(mkdir(TodayFile().c_str(), 0755), 0);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        // True although the file cannot be opened. Only a write that fails on an open file is
        // reported as false, as FailedFileWriteClosesAndTheNextLineReopens shows.
        EXPECT_TRUE(Logger()->WriteLocalLog(ZV_LOG_ERROR, "to stderr " + std::to_string(i), 1, "s", 1, "f"));
    }
    // Five lines that each waited out fifteen one-second retries would take over a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    std::vector<std::string> echoed = EchoLines();
    ASSERT_EQ(echoed.size(), 5u);
    EXPECT_EQ(Unstamped(echoed[4]), "ostrand [ERROR:1#Generic error]: to stderr 4. s:1:f");

    // The next line retries the open and lands in the file again.
    ASSERT_EQ(rmdir(TodayFile().c_str()), 0);
    EXPECT_TRUE(Logger()->WriteLocalLog(ZV_LOG_DEBUG, "back", 0, "", 0, ""));
    std::vector<std::string> lines = FileLines(TodayFile());
    // Just the new line: the five that went to the echo are not written to the file afterwards.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Unstamped(lines[0]), "ostrand [DEBUG]: back. ");
}

TEST_F(ZvLogTest, UnopenableDayFileInTheBackgroundDropsTheLine) {
    SetTz("AHEAD-14");
    ASSERT_TRUE(InitLog(true, 30, "debug"));
    // Twenty-six hours earlier: always another local date.
    SetTz("BEHIND+12");
    ASSERT_EQ(mkdir(TodayFile().c_str(), 0755), 0);
    // Without a file and without an echo the line is lost, yet the call still returns true.
    EXPECT_TRUE(Logger()->WriteLocalLog(ZV_LOG_ERROR, "dropped", 1, "s", 1, "f"));
    EXPECT_EQ(captured_.str(), "");
    // A log folder that vanished is made again by the next line.
    zvtest::RunArgv({"rm", "-rf", log_dir_});
    EXPECT_TRUE(Logger()->WriteLocalLog(ZV_LOG_DEBUG, "recreated", 0, "", 0, ""));
    // The rm also took away the folder that blocked the file name, so the file can be opened, and
    // it holds only "recreated".
    ASSERT_EQ(FileLines(TodayFile()).size(), 1u);
}

TEST_F(ZvLogTest, FailedFileWriteClosesAndTheNextLineReopens) {
    ASSERT_TRUE(InitLog(false, 30, "debug"));
    ASSERT_TRUE(Logger()->WriteLocalLog(ZV_LOG_DEBUG, "first", 0, "", 0, ""));
    size_t size = zvtest::ReadFile(TodayFile()).size();
    // A file-size limit just past the first line makes the next write fail part-way.
    signal(SIGXFSZ, SIG_IGN);
    // The ignored signal above matters: by default SIGXFSZ ends the process, while ignored it lets
    // the write return an error.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    // Room for ten more bytes, far less than the line of over 200. Only the soft limit is lowered,
    // so the process may raise it again without privileges.
    small.rlim_cur = size + 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The failure message goes to standard output, not to std::cerr, so it needs a capture of its
    // own.
    testing::internal::CaptureStdout();
    bool written = Logger()->WriteLocalLog(ZV_LOG_ERROR, std::string(200, 'x'), 1, "s", 1, "f");
    std::string printed = testing::internal::GetCapturedStdout();
    // The limit covers the whole process, so it is lifted before the checks and before the next
    // log line.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    EXPECT_FALSE(written);
    EXPECT_EQ(printed.rfind("ZvFile::Write call failed, data_len:", 0), 0u) << printed;
    EXPECT_EQ(OpenDescriptorOf(TodayFile()), -1) << "the failed file is closed";
    // The one echoed line is "first".
    EXPECT_EQ(EchoLines().size(), 1u) << "a failed line is not echoed";

    EXPECT_TRUE(Logger()->WriteLocalLog(ZV_LOG_DEBUG, "reopened", 0, "", 0, ""));
    std::string content = zvtest::ReadFile(TodayFile());
    // Only the end of the file is compared, since part of the failed line may stand before it.
    const std::string tail = "ostrand [DEBUG]: reopened. \n";
    ASSERT_GE(content.size(), tail.size());
    EXPECT_EQ(content.substr(content.size() - tail.size()), tail);
    EXPECT_GT(OpenDescriptorOf(TodayFile()), 0);
}

TEST_F(ZvLogTest, ManyThreadsNeverInterleaveOrLoseALine) {
    ASSERT_TRUE(InitLog(true, 30, "debug"));
    const int kThreads = 16;
    const int kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread has its own letter and length, from 200 'a' for thread 0 to 755 'p' for
            // thread 15, so a mix of two lines cannot pass for a whole one.
            std::string payload(200 + t * 37, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                std::string id = std::to_string(t) + "-" + std::to_string(i);
                // Alternates the two entry points, so both compete for the same file.
                if (i % 2 == 0) {
                    ZvLog::GetLogger()->WriteLocalLog(ZV_LOG_WARN, id + " " + payload, 0, "src/t", t, "Run");
                } else {
                    ZvLog::GetLogger()->WriteLocalLogNew(ZV_LOG_WARN, 0, "src/t", t, "Run", "%s %s", id.c_str(),
                                                         payload.c_str());
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::vector<std::string> lines = FileLines(TodayFile());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> seen;
    const std::string head = "ostrand [WARN:0#Generic success]: ";
    for (const auto& line : lines) {
        std::string rest = Unstamped(line);
        ASSERT_EQ(rest.compare(0, head.size(), head), 0) << rest.substr(0, 120);
        // Neither id, payload nor place contains a blank, so three extractions take the message
        // apart; the '.' that the logger adds stays on the payload.
        std::istringstream fields(rest.substr(head.size()));
        std::string id, payload, source;
        fields >> id >> payload >> source;
        size_t dash = id.find('-');
        ASSERT_NE(dash, std::string::npos) << rest.substr(0, 120);
        int t = std::stoi(id.substr(0, dash));
        EXPECT_EQ(payload, std::string(200 + t * 37, static_cast<char>('a' + t)) + ".");
        EXPECT_EQ(source, "src/t:" + std::to_string(t) + ":Run");
        EXPECT_TRUE(fields.eof() || (fields >> std::ws).eof()) << "nothing after the function";
        // insert reports false for an id already seen. With the line count fixed at 6400 and no
        // repeats, no line can be missing.
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(ZvLogTest, DestroyAndFreeLogger) {
    EXPECT_TRUE(Logger()->Destroy()) << "an uninitialised logger";
    ASSERT_TRUE(InitLog(true, 30, "debug"));
    EXPECT_TRUE(Logger()->Destroy());
    EXPECT_FALSE(Logger()->IsInitialized());
    EXPECT_FALSE(Logger()->WriteLocalLog(ZV_LOG_ERROR, "after destroy", 0, "", 0, ""));
    EXPECT_TRUE(FileLines(TodayFile()).empty());
    // Destroy leaves the instance in place, so the pointer can still be compared; it is not used
    // after FreeLogger below.
    ZvLog* first = ZvLog::GetLogger();
    EXPECT_EQ(ZvLog::GetLogger(), first);
    EXPECT_TRUE(ZvLog::FreeLogger());
    EXPECT_TRUE(ZvLog::FreeLogger()) << "nothing to free";
    // GetLogger creates a new instance after a free, and that one needs its own Init.
    EXPECT_FALSE(ZvLog::GetLogger()->IsInitialized());
    // Many threads asking for the logger at once get one instance.
    ZvLog::FreeLogger();
    // Sized before the threads start and each thread writes only its own slot, so the vector needs
    // no lock.
    std::vector<ZvLog*> got(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&got, i] { got[i] = ZvLog::GetLogger(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (ZvLog* p : got) {
        EXPECT_EQ(p, got[0]);
    }
}

}  // namespace
