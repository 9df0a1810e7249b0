/*
 * Checks ZvTime's clocks, arithmetic, text forms and calendar rules, mostly by comparing them with
 * the date command and Python's calendar. A test first sets the time zone for its own process; the
 * child processes inherit it, so both sides work in the same local time. Moments are gathered into
 * one list, converted by ZvTime and by one child process, and compared as lists of strings in the
 * same order. Refused input must return 4 and leave the output variable as it was, which the tests
 * show with marker values.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/zv_test_support.h"
#include "support/zv_test_text.h"
#include "zv_common/zv_time.h"

namespace {

// The new zone reaches the C library through tzset and child processes through the environment. It
// stays in force after a test ends, so a test that depends on local time sets its own.
void SetTz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

using zvtest::Lines;

// `date` (with the TZ of this process) formatting each moment with the pattern.
std::vector<std::string> DateOf(const std::vector<long>& seconds, const std::string& pattern) {
    // The @ prefix makes date read a number as seconds since the epoch, so 86399 becomes the line
    // @86399. Output lines keep the input order, which lets callers compare whole lists.
    std::string input;
    for (long s : seconds) {
        input += "@" + std::to_string(s) + "\n";
    }
    zvtest::CommandResult r = zvtest::RunArgv({"date", "-f", "-", "+" + pattern}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Lines(r.out);
}

// The text is read in the current TZ; stol stops at the newline that ends the output.
long DateSeconds(const std::string& text) {
    zvtest::CommandResult r = zvtest::RunArgv({"date", "-d", text, "+%s"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::stol(r.out);
}

std::vector<long> SampleMoments(unsigned seed) {
    // A fixed seed gives the same moments on each run, so a failure can be repeated.
    std::mt19937_64 rng(seed);
    // Around DST changes in Europe and the turn of years, plus random moments 1970..2100.
    std::vector<long> out = {1,          86399,      951782400,  1553993999, 1553994000, 1572137999,
                             1572138000, 1577836799, 1577836800, 1709164800, 4102444799, 2147483648L};
    // Adding 1 gives the range 1 to 4102444800 and keeps out 0, which the calendar calls refuse.
    for (int i = 0; i < 60; ++i) {
        out.push_back(static_cast<long>(rng() % 4102444800ULL) + 1);
    }
    return out;
}

TEST(ZvTimeValue, ClocksAndArithmetic) {
    // Clock numbers 2 and -1 are refused, which shows as a time of -1 microseconds.
    EXPECT_EQ(ZvTime::Now(2).ToMicrosecond(), -1);
    EXPECT_EQ(ZvTime::Now(-1).ToMicrosecond(), -1);
    ZvTime real = ZvTime::Now(0);
    long wall = static_cast<long>(time(nullptr));
    EXPECT_GE(real.ToMicrosecond(), 0);
    // The two clocks are read one after the other, so a second may turn between them; a difference
    // of up to 2 is accepted.
    EXPECT_LE(std::labs(real.ToSecond() - wall), 2);
    ZvTime mono1 = ZvTime::Now(ZvTime::MONOTONIC);
    ZvTime mono2 = ZvTime::Now(1);
    EXPECT_GE(mono1.ToMicrosecond(), 0);
    EXPECT_GE(mono2.ToMicrosecond(), mono1.ToMicrosecond());

    EXPECT_EQ(ZvTime().ToMicrosecond(), 0);
    EXPECT_EQ(ZvTime::Second(3).ToMillisecond(), 3000);
    EXPECT_EQ(ZvTime::Millisecond(1500).ToSecond(), 1);
    // Conversion to a coarser unit cuts toward zero: -1500 microseconds give -1 ms, not -2.
    EXPECT_EQ(ZvTime::Microsecond(-1500).ToMillisecond(), -1);
    EXPECT_EQ(ZvTime::Microsecond(7).ToMicrosecond(), 7);
    EXPECT_EQ(ZvTime::Second(5).Sub(ZvTime::Second(7)).ToMicrosecond(), -2000000);
    EXPECT_EQ(ZvTime::Second(5).Add(ZvTime::Millisecond(250)).ToMillisecond(), 5250);
    // 8589934592 is 2 to the power 33, so a 32-bit step anywhere between seconds and microseconds
    // would spoil the result.
    EXPECT_EQ(ZvTime::Second(8589934592L).ToSecond(), 8589934592L) << "64-bit arithmetic";
}

TEST(ZvTimeText, FormsMatchDateInSeveralZones) {
    for (const char* tz : {"Europe/Berlin", "America/New_York", "Asia/Kolkata", "UTC"}) {
        SetTz(tz);
        std::vector<long> moments = SampleMoments(17);
        std::vector<std::string> date, datetime, logtime, digits, millis;
        for (long s : moments) {
            ZvTime t = ZvTime::Second(s);
            date.push_back(t.ToDate());
            datetime.push_back(t.ToDatetime());
            logtime.push_back(t.ToLogDatetime());
            digits.push_back(t.ToDigitDatetime());
            // 42999 microseconds must print as .042: the milliseconds are cut, not rounded to
            // .043, and keep their leading zero.
            millis.push_back(ZvTime(s * 1000000L + 42999).ToMilliDatetime());
        }
        EXPECT_EQ(date, DateOf(moments, "%Y-%m-%d")) << tz;
        EXPECT_EQ(datetime, DateOf(moments, "%Y-%m-%d %H:%M:%S")) << tz;
        EXPECT_EQ(logtime, DateOf(moments, "%Y/%m/%d %H:%M:%S")) << tz;
        EXPECT_EQ(digits, DateOf(moments, "%Y%m%d%H%M%S")) << tz;
        EXPECT_EQ(millis, DateOf(moments, "%Y-%m-%d %H:%M:%S.042")) << tz;
    }
    SetTz("UTC");
    EXPECT_EQ(ZvTime::Second(1551967509).ToMilliDatetime(), "2019-03-07 14:05:09.000");
    // One microsecond short of the next second: rounding would carry into 14:05:10, cutting leaves
    // 09.999.
    EXPECT_EQ(ZvTime(1551967509999999L).ToMilliDatetime(), "2019-03-07 14:05:09.999");
}

TEST(ZvTimeConvert, StrToTimeAndBackMatchDate) {
    SetTz("Europe/Berlin");
    long seconds = -7;
    for (const char* text : {"2019-03-07", "1999-12-31", "2024-02-29", "2019-03-31", "2019-10-27"}) {
        // A bare date means local midnight, hence the 00:00:00 added for date. The last two dates
        // are the days Berlin changes its clocks.
        ASSERT_EQ(ZvTime::ConvertStrToTime(text, &seconds), 0);
        EXPECT_EQ(seconds, DateSeconds(std::string(text) + " 00:00:00")) << text;
    }
    // The July text needs the summer offset, and the 2038 text is 2147483648 in Berlin time, the
    // first second that does not fit a signed 32-bit value.
    for (const char* text : {"2019-03-07 14:05:09", "2019-07-01 23:59:59", "2038-01-19 04:14:08"}) {
        ASSERT_EQ(ZvTime::ConvertStrToTime(text, &seconds), 0);
        EXPECT_EQ(seconds, DateSeconds(text)) << text;
        std::string back;
        ASSERT_EQ(ZvTime::ConvertTimeToStr(seconds, &back), 0);
        EXPECT_EQ(back, text);
    }
    // Out-of-range fields are normalised, as mktime does.
    ASSERT_EQ(ZvTime::ConvertStrToTime("2019-02-30", &seconds), 0);
    // February 2019 has 28 days, so day 30 runs two days over, into 2 March.
    EXPECT_EQ(seconds, DateSeconds("2019-03-02 00:00:00"));

    // The 8-character form is a time of day today; "2019-3-7" scans only the hour 20.
    for (const char* text : {"12:34:56", "2019-3-7"}) {
        // Today's date may change during the conversion, so the expected value is taken before and
        // after it and either may match. The third character tells the texts apart: a colon in
        // 12:34:56, a 1 in 2019-3-7.
        long before = DateSeconds(text[2] == ':' ? text : "20:00:00");
        ASSERT_EQ(ZvTime::ConvertStrToTime(text, &seconds), 0);
        long after = DateSeconds(text[2] == ':' ? text : "20:00:00");
        EXPECT_TRUE(seconds == before || seconds == after) << text << " " << seconds;
    }

    // Texts accepted above have 8, 10 or 19 characters; these have 0, 9, 16 and 20. Resetting
    // seconds to 99 each time exposes a write on failure.
    for (const char* bad : {"", "2019-03-0", "2019-03-07 14:05", "2019-03-07T14:05:09Z"}) {
        seconds = 99;
        EXPECT_EQ(ZvTime::ConvertStrToTime(bad, &seconds), 4) << bad;
        EXPECT_EQ(seconds, 99);
    }
    EXPECT_EQ(ZvTime::ConvertStrToTime("2019-03-07", nullptr), 4);
    std::string text = "kept";
    EXPECT_EQ(ZvTime::ConvertTimeToStr(0, &text), 4);
    EXPECT_EQ(ZvTime::ConvertTimeToStr(-5, &text), 4);
    EXPECT_EQ(text, "kept");
}

TEST(ZvTimeCalendar, FieldsMatchDate) {
    SetTz("America/New_York");
    std::vector<long> moments = SampleMoments(5);
    std::vector<std::string> ours;
    for (long s : moments) {
        int day = 0, weekday = 0, month = 0, year = 0;
        ASSERT_EQ(ZvTime::GetDayOfMonth(s, &day), 0);
        ASSERT_EQ(ZvTime::GetDayOfWeek(s, &weekday), 0);
        ASSERT_EQ(ZvTime::GetMonth(s, &month), 0);
        ASSERT_EQ(ZvTime::GetYear(s, &year), 0);
        // Builds lines such as "2019 3 7 4" for Thursday 7 March 2019. The dashes in the date
        // pattern drop leading zeros, as to_string writes none.
        ours.push_back(std::to_string(year) + " " + std::to_string(month) + " " + std::to_string(day) + " " +
                       std::to_string(weekday));
    }
    EXPECT_EQ(ours, DateOf(moments, "%Y %-m %-d %u")) << "%u: Monday 1 .. Sunday 7";

    int value = -3;
    EXPECT_EQ(ZvTime::GetDayOfMonth(0, &value), 4);
    EXPECT_EQ(ZvTime::GetDayOfWeek(-1, &value), 4);
    EXPECT_EQ(ZvTime::GetMonth(0, &value), 4);
    EXPECT_EQ(ZvTime::GetYear(0, &value), 4);
    EXPECT_EQ(ZvTime::GetAllDaysOfMonth(0L, &value), 4);
    EXPECT_EQ(value, -3);
}

TEST(ZvTimeCalendar, DaysOfMonthFollowTheGregorianCalendar) {
    std::string input;
    std::vector<std::string> ours;
    // Covers both century rules: 100, 1900 and 2100 have no leap day, while 400, 2000 and 2400 do.
    for (int year : {1, 4, 100, 400, 1900, 2000, 2019, 2020, 2100, 2400}) {
        for (int month = 1; month <= 12; ++month) {
            int days = 0;
            ASSERT_EQ(ZvTime::GetAllDaysOfMonth(year, month, &days), 0);
            ours.push_back(std::to_string(days));
            input += std::to_string(year) + " " + std::to_string(month) + "\n";
        }
    }
    zvtest::CommandResult r = zvtest::RunArgv(
        {"python3", "-c",
         "import sys, calendar\nfor l in sys.stdin:\n  y,m=map(int,l.split()); print(calendar.monthrange(y,m)[1])"},
        input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ours, Lines(r.out));

    int days = -1;
    EXPECT_EQ(ZvTime::GetAllDaysOfMonth(2100, 2, &days), 0);
    EXPECT_EQ(days, 28) << "2100 is no leap year";
    days = -1;
    // Year 0 and the months -1, 0 and 13 are refused, and days must still be -1 afterwards.
    for (auto bad : {std::make_pair(2019, 13), std::make_pair(2019, -1), std::make_pair(0, 1),
                     std::make_pair(2019, 0)}) {
        EXPECT_EQ(ZvTime::GetAllDaysOfMonth(bad.first, bad.second, &days), 4);
    }
    EXPECT_EQ(days, -1);
    SetTz("UTC");
    // This form takes a moment instead of a year and month. The month is found in local time, so
    // the zone is fixed first; the moment lies in March.
    EXPECT_EQ(ZvTime::GetAllDaysOfMonth(1551967509L, &days), 0);
    EXPECT_EQ(days, 31);
}

long Local(const char* text) {
    long s = 0;
    // EXPECT is used because gtest's ASSERT macros need a function that returns void. If s stays 0
    // after a failure, the calendar calls refuse it too.
    EXPECT_EQ(ZvTime::ConvertStrToTime(text, &s), 0);
    return s;
}

TEST(ZvTimeCalendar, WeekRules) {
    SetTz("Asia/Shanghai");
    bool answer = false;
    // 2019-09-07 was a Saturday, 2019-06-07 a Friday.
    ASSERT_EQ(ZvTime::IsFirtWeekOfMonth(Local("2019-09-07 12:00:00"), &answer), 0);
    // A day counts as first week when its week contains the 1st. 1 September 2019 was a Sunday, so
    // the 7th closes that same week.
    EXPECT_TRUE(answer);
    ASSERT_EQ(ZvTime::IsFirtWeekOfMonth(Local("2019-06-07 12:00:00"), &answer), 0);
    // The 1st of June was a Saturday and closed its own week. The 7th and 8th belong to the week
    // of 2 to 8 June, so being within the first seven days is not enough.
    EXPECT_FALSE(answer);
    ASSERT_EQ(ZvTime::IsFirtWeekOfMonth(Local("2019-06-08 00:00:00"), &answer), 0);
    EXPECT_FALSE(answer);
    ASSERT_EQ(ZvTime::IsFirtWeekOfMonth(Local("2019-06-01 00:00:00"), &answer), 0);
    EXPECT_TRUE(answer);
    // 2019-08-25 was a Sunday, 2019-03-25 a Monday; both months have 31 days.
    ASSERT_EQ(ZvTime::IsLastWeekOfMonth(Local("2019-08-25 08:00:00"), &answer), 0);
    // The week from 25 August ends on the 31st, the last of the month. The week of 25 March ends
    // on the 30th, so the 31st falls outside it.
    EXPECT_TRUE(answer);
    ASSERT_EQ(ZvTime::IsLastWeekOfMonth(Local("2019-03-25 08:00:00"), &answer), 0);
    EXPECT_FALSE(answer);
    for (const char* last : {"2019-02-28 10:00:00", "2020-02-29 10:00:00", "2019-04-30 10:00:00"}) {
        ASSERT_EQ(ZvTime::IsLastWeekOfMonth(Local(last), &answer), 0);
        EXPECT_TRUE(answer) << last;
    }
    EXPECT_EQ(ZvTime::IsFirtWeekOfMonth(0, &answer), 4);
    EXPECT_EQ(ZvTime::IsFirtWeekOfMonth(100, nullptr), 4);
    EXPECT_EQ(ZvTime::IsLastWeekOfMonth(-1, &answer), 4);

    // 2019-09-07 Saturday 23:00 and Sunday 01:00 fall in two weeks.
    ASSERT_EQ(ZvTime::IsAtTheSameWeek(Local("2019-09-07 23:00:00"), Local("2019-09-08 01:00:00"), &answer), 0);
    EXPECT_FALSE(answer);
    ASSERT_EQ(ZvTime::IsAtTheSameWeek(Local("2019-09-09 09:00:00"), Local("2019-09-11 09:00:00"), &answer), 0);
    EXPECT_TRUE(answer);
    ASSERT_EQ(ZvTime::IsAtTheSameWeek(Local("2019-09-09 09:00:00"), Local("2019-09-09 09:00:00"), &answer), 0);
    EXPECT_TRUE(answer);
    ASSERT_EQ(ZvTime::IsAtTheSameWeek(Local("2019-09-09 09:00:00"), Local("2019-09-16 09:00:00"), &answer), 0);
    // Same weekday, exactly seven days apart: comparing weekdays alone would wrongly call this one
    // week.
    EXPECT_FALSE(answer);
    EXPECT_EQ(ZvTime::IsAtTheSameWeek(-1, 5, &answer), 4);
    EXPECT_EQ(ZvTime::IsAtTheSameWeek(0, 5, &answer), 4);
    EXPECT_EQ(ZvTime::IsAtTheSameWeek(5, 6, nullptr), 4);

    // Against python on random moments: weeks run Sunday to Saturday in local time.
    std::mt19937_64 rng(23);
    std::string input;
    std::vector<std::string> ours;
    for (int i = 0; i < 300; ++i) {
        long a = static_cast<long>(rng() % 2000000000ULL) + 1;
        // Two independent moments from such a long range rarely share a week, so each third pair
        // puts b less than 14 days (1209600 seconds) after a to get both answers.
        long b = i % 3 == 0 ? a + static_cast<long>(rng() % 1209600) : static_cast<long>(rng() % 2000000000ULL) + 1;
        bool first = false, last = false, same = false;
        ASSERT_EQ(ZvTime::IsFirtWeekOfMonth(a, &first), 0);
        ASSERT_EQ(ZvTime::IsLastWeekOfMonth(a, &last), 0);
        ASSERT_EQ(ZvTime::IsAtTheSameWeek(a, b, &same), 0);
        // A bool becomes 0 or 1 here, giving three digits such as 101, the form the script prints.
        ours.push_back(std::to_string(first) + std::to_string(last) + std::to_string(same));
        input += std::to_string(a) + " " + std::to_string(b) + "\n";
    }
    // Python's weekday counts Monday as 0, so (weekday+1)%7 is the number of days since Sunday.
    // Saturday 7 September 2019 has weekday 5, goes back 6 days to the 1st, and so counts as first
    // week.
    zvtest::CommandResult r = zvtest::RunArgv(
        {"python3", "-c",
         "import sys, datetime, calendar\n"
         "def start(d): return d - datetime.timedelta(days=(d.weekday()+1)%7)\n"
         "for l in sys.stdin:\n"
         "  a,b=[datetime.datetime.fromtimestamp(int(x)).date() for x in l.split()]\n"
         "  s=start(a); n=calendar.monthrange(a.year,a.month)[1]\n"
         "  first=a.replace(day=1)>=s; last=a.replace(day=n)<=s+datetime.timedelta(days=6)\n"
         "  print('%d%d%d'%(first,last,start(a)==start(b)))\n"},
        input);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ours, Lines(r.out));
}

}  // namespace
