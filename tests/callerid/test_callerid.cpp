// Caller ID: parser tables for both families, the tracker's idea of which
// call a line belongs to, and the caller ID file beside a message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "modem/callerid.h"
#include "voice/msgcallerid.h"

namespace {

using A = CallerIdAbsent;

struct LineCase {
    const char* line;
    bool isCallerId;
    CallerId want; // from an empty start
};

TEST(CallerIdParse, LinesOfBothFamilies) {
    const LineCase cases[] = {
        // ZyXEL family, as the modem (and the simulator) sends it
        {"TIME: 12-24 18:30", true, CallerId::Of("", "", "12-24", "18:30")},
        {"CALLER NUMBER: 0401234567", true, CallerId::Of("0401234567")},
        {"CALLER NAME: JOHN SMITH", true, CallerId::Of("", "JOHN SMITH")},
        {"REASON FOR NO CALLER NUMBER: P", true, CallerId::Of("", "", "", "", A::Private)},
        {"REASON FOR NO CALLER NUMBER: O", true, CallerId::Of("", "", "", "", A::OutOfArea)},
        {"REASON FOR NO CALLER NAME: O", true, CallerId::Of("", "", "", "", A::No, A::OutOfArea)},
        // V.253
        {"DATE = 0412", true, CallerId::Of("", "", "04-12")},
        {"TIME = 0930", true, CallerId::Of("", "", "", "09:30")},
        {"NMBR = 5551234", true, CallerId::Of("5551234")},
        {"NAME = DOE JANE", true, CallerId::Of("", "DOE JANE")},
        {"NMBR = P", true, CallerId::Of("", "", "", "", A::Private)},
        {"NMBR = O", true, CallerId::Of("", "", "", "", A::OutOfArea)},
        {"NAME = P", true, CallerId::Of("", "", "", "", A::No, A::Private)},
        // compact and padded forms some modems send
        {"NMBR=5551234", true, CallerId::Of("5551234")},
        {"  DATE=1231  ", true, CallerId::Of("", "", "12-31")},
        {"TIME = 12:05", true, CallerId::Of("", "", "", "12:05")}, // not hhmm: kept as sent
        // not caller ID
        {"RING", false, {}},
        {"OK", false, {}},
        {"VCON", false, {}},
        {"CONNECT", false, {}},
        {"TIMEX: 1", false, {}},
        {"NMBRS = 1", false, {}},
        {"KESTO-SIM 2864", false, {}},
        {"", false, {}},
    };
    for (const LineCase& c : cases) {
        CallerId got;
        EXPECT_EQ(ParseCallerIdLine(c.line, got), c.isCallerId) << c.line;
        EXPECT_EQ(got, c.want) << c.line;
    }
}

TEST(CallerIdParse, LinesAddUpAndLaterOnesWin) {
    CallerId cid;
    for (const char* line : {"DATE = 1224", "TIME = 1830", "NMBR = P", "NAME = ANNA"})
        ASSERT_TRUE(ParseCallerIdLine(line, cid));
    EXPECT_EQ(cid, CallerId::Of("", "ANNA", "12-24", "18:30", A::Private));
    EXPECT_EQ(CallerIdNumberText(cid), "private");
    // a number after the reason replaces it
    ASSERT_TRUE(ParseCallerIdLine("CALLER NUMBER: 123", cid));
    EXPECT_EQ(cid.number, "123");
    EXPECT_EQ(cid.numberAbsent, A::No);
    EXPECT_EQ(CallerIdNumberText(cid), "123");
    // control characters never reach a stored field
    ASSERT_TRUE(ParseCallerIdLine("NAME = A\x01"
                                  "B\x7f",
                                  cid));
    EXPECT_EQ(cid.name, "AB");
}

TEST(CallerIdTracker, BelongsToTheRingingCall) {
    CallerIdTracker t(15000);
    uint64_t now = 1000;
    EXPECT_FALSE(t.Line("RING", now));
    EXPECT_TRUE(t.Line("TIME: 12-24 18:30", now += 6000));
    EXPECT_TRUE(t.Line("CALLER NUMBER: 0401234567", now));
    EXPECT_FALSE(t.Line("RING", now += 10));
    EXPECT_EQ(t.Current().number, "0401234567");
    // The caller gives up; the next call, a minute later, has no caller ID.
    EXPECT_FALSE(t.Line("RING", now += 60000));
    EXPECT_TRUE(t.Current().Empty());
    EXPECT_TRUE(t.Line("NMBR = 5551234", now += 5000));
    EXPECT_FALSE(t.Line("OK", now += 100)); // other lines change nothing
    EXPECT_EQ(t.Current().number, "5551234");
    // a caller ID line long after the last call starts afresh too
    EXPECT_TRUE(t.Line("NAME = X", now += 60000));
    EXPECT_EQ(t.Current(), CallerId::Of("", "X"));
    t.Clear();
    EXPECT_TRUE(t.Current().Empty());
}

class CallerIdFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kesto-cid-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf -- '" + dir + "'").c_str()); }
    std::string Slurp(const std::string& name) {
        std::ifstream in(dir + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir;
};

TEST_F(CallerIdFile, NamesBesideTheMessage) {
    EXPECT_EQ(CallerIdFileName("M5.ZVD"), "M5.CID");
    EXPECT_EQ(CallerIdFileName("M12.WAV"), "M12.CID");
    EXPECT_EQ(CallerIdFileName("/a.b/M7"), "/a.b/M7.CID");
    EXPECT_EQ(CallerIdFileName("dir/m3.zvd"), "dir/m3.CID");
}

TEST_F(CallerIdFile, WrittenReadAndRemoved) {
    const CallerId cid = CallerId::Of("0401234567", "", "12-24", "18:30", A::No, A::OutOfArea);
    ASSERT_TRUE(WriteMessageCallerId(dir, "M5.ZVD", cid));
    EXPECT_EQ(Slurp("M5.CID"), "NUMBER=0401234567\nNAME-REASON=O\nDATE=12-24\nTIME=18:30\n");
    CallerId back;
    ASSERT_TRUE(ReadMessageCallerId(dir, "M5.ZVD", back));
    EXPECT_EQ(back, cid);
    // nothing is left under the temporary name
    EXPECT_NE(access((dir + "/M5.CID.tmp").c_str(), F_OK), 0);

    RemoveMessageCallerId(dir, "M5.ZVD");
    EXPECT_FALSE(ReadMessageCallerId(dir, "M5.ZVD", back));
    EXPECT_TRUE(back.Empty());
}

TEST_F(CallerIdFile, NoneWrittenForACallWithoutCallerId) {
    ASSERT_TRUE(WriteMessageCallerId(dir, "M6.ZVD", CallerId{}));
    EXPECT_NE(access((dir + "/M6.CID").c_str(), F_OK), 0);
}

TEST_F(CallerIdFile, UnknownLinesAndDamageAreSurvived) {
    {
        std::ofstream out(dir + "/M8.CID");
        out << "# a note\r\nCOLOUR=blue\r\nNUMBER=77\r\nno equals sign\n";
    }
    CallerId cid;
    ASSERT_TRUE(ReadMessageCallerId(dir, "M8.ZVD", cid));
    EXPECT_EQ(cid, CallerId::Of("77"));
    {
        std::ofstream out(dir + "/M9.CID");
        out << "garbage";
    }
    EXPECT_FALSE(ReadMessageCallerId(dir, "M9.ZVD", cid));
    // a directory in its place is no caller ID
    ASSERT_EQ(mkdir((dir + "/M10.CID").c_str(), 0700), 0);
    EXPECT_FALSE(ReadMessageCallerId(dir, "M10.ZVD", cid));
}

} // namespace
