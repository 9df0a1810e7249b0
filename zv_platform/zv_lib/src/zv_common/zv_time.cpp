/*
 * Converts between timestamps and local calendar text, and answers calendar questions about a
 * moment. A ZvTime holds microseconds, while the conversion and calendar methods work on plain
 * seconds. Moments are broken down in local time, so the answers depend on the machine's time
 * zone. Status codes are 0 for success, 4 for a refused argument and 1 when the local time cannot
 * be worked out. The week questions build on GetDayOfWeek but count weeks from Sunday to Saturday.
 */
#include "zv_common/zv_time.h"

#include <time.h>

#include <cstdio>

namespace {

const long kUsecPerSecond = 1000000L;

bool BreakDown(long seconds, struct tm* out) {
    time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, out) != nullptr;
}

std::string Format(long usec, const char* pattern) {
    struct tm tm_value;
    if (!BreakDown(usec / kUsecPerSecond, &tm_value)) {
        return std::string();
    }
    char buf[128];
    // strftime returns 0 when the text does not fit, which gives an empty string.
    size_t n = strftime(buf, sizeof(buf), pattern, &tm_value);
    return std::string(buf, n);
}

// Century years count only if 400 divides them: 2000 is a leap year, 1900 is not.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Sunday 0, Monday 1 .. Saturday 6.
int WeekIndex(int weekday) { return weekday == 7 ? 0 : weekday; }

}  // namespace

ZvTime ZvTime::Now(int clock) {
    struct timespec ts;
    if (clock == REAL_TIME) {
        if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
            return ZvTime(-1);
        }
    } else if (clock == MONOTONIC) {
        // This clock counts from an unspecified start, so its values suit measuring intervals and
        // not the date texts.
        if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
            return ZvTime(-1);
        }
    } else {
        return ZvTime(-1);
    }
    return ZvTime(static_cast<long>(ts.tv_sec) * kUsecPerSecond + static_cast<long>(ts.tv_nsec) / 1000L);
}

std::string ZvTime::ToDate() const { return Format(usec_, "%Y-%m-%d"); }

std::string ZvTime::ToDatetime() const { return Format(usec_, "%Y-%m-%d %H:%M:%S"); }

std::string ZvTime::ToLogDatetime() const { return Format(usec_, "%Y/%m/%d %H:%M:%S"); }

std::string ZvTime::ToDigitDatetime() const { return Format(usec_, "%Y%m%d%H%M%S"); }

std::string ZvTime::ToMilliDatetime() const {
    std::string text = ToDatetime();
    int millis = static_cast<int>((usec_ % kUsecPerSecond) / 1000L);
    char buf[160];
    snprintf(buf, sizeof(buf), "%s.%03d", text.c_str(), millis);
    return std::string(buf);
}

int ZvTime::ConvertStrToTime(std::string text, long* seconds) {
    if (seconds == nullptr) {
        return 4;
    }
    size_t len = text.size();
    // The length alone picks the form: 10 is YYYY-MM-DD, 19 adds HH:MM:SS after a space, and 8 is
    // HH:MM:SS by itself.
    if (len != 10 && len != 19 && len != 8) {
        return 4;
    }
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    struct tm tm_value = {};
    // The date forms let the C library decide whether daylight-saving time applies.
    tm_value.tm_isdst = -1;
    if (len == 10) {
        sscanf(text.c_str(), "%04d-%02d-%02d", &year, &month, &day);
    } else if (len == 8) {
        // A time without a date means today in local time, and it takes the daylight-saving flag
        // in force at this moment.
        time_t now = time(nullptr);
        struct tm today;
        if (localtime_r(&now, &today) != nullptr) {
            year = today.tm_year + 1900;
            month = today.tm_mon + 1;
            day = today.tm_mday;
            tm_value.tm_isdst = today.tm_isdst;
        }
        sscanf(text.c_str(), "%02d:%02d:%02d", &hour, &minute, &second);
    } else {
        sscanf(text.c_str(), "%04d-%02d-%02d %02d:%02d:%02d", &year, &month, &day, &hour, &minute, &second);
    }
    // struct tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
    tm_value.tm_year = year - 1900;
    tm_value.tm_mon = month - 1;
    tm_value.tm_mday = day;
    tm_value.tm_hour = hour;
    tm_value.tm_min = minute;
    tm_value.tm_sec = second;
    *seconds = static_cast<long>(mktime(&tm_value));
    return 0;
}

int ZvTime::ConvertTimeToStr(long seconds, std::string* text) {
    if (seconds <= 0 || text == nullptr) {
        return 4;
    }
    struct tm tm_value;
    if (!BreakDown(seconds, &tm_value)) {
        return 1;
    }
    char buf[96];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", tm_value.tm_year + 1900, tm_value.tm_mon + 1,
             tm_value.tm_mday, tm_value.tm_hour, tm_value.tm_min, tm_value.tm_sec);
    *text = buf;
    return 0;
}

int ZvTime::GetAllDaysOfMonth(long seconds, int* days) {
    if (seconds <= 0 || days == nullptr) {
        return 4;
    }
    struct tm tm_value;
    if (!BreakDown(seconds, &tm_value)) {
        return 1;
    }
    return GetAllDaysOfMonth(tm_value.tm_year + 1900, tm_value.tm_mon + 1, days);
}

int ZvTime::GetAllDaysOfMonth(int year, int month, int* days) {
    if (year == 0 || month < 1 || month > 12 || days == nullptr) {
        return 4;
    }
    switch (month) {
        case 4:
        case 6:
        case 9:
        case 11:
            *days = 30;
            break;
        case 2:
            *days = IsLeapYear(year) ? 29 : 28;
            break;
        default:
            *days = 31;
            break;
    }
    return 0;
}

int ZvTime::GetDayOfMonth(long seconds, int* day) {
    if (seconds <= 0 || day == nullptr) {
        return 4;
    }
    struct tm tm_value;
    if (!BreakDown(seconds, &tm_value)) {
        return 1;
    }
    *day = tm_value.tm_mday;
    return 0;
}

// Sunday is reported as 7, where struct tm has 0; Monday to Saturday stay 1 to 6.
int ZvTime::GetDayOfWeek(long seconds, int* weekday) {
    if (seconds <= 0 || weekday == nullptr) {
        return 4;
    }
    struct tm tm_value;
    if (!BreakDown(seconds, &tm_value)) {
        return 1;
    }
    *weekday = tm_value.tm_wday == 0 ? 7 : tm_value.tm_wday;
    return 0;
}

int ZvTime::GetMonth(long seconds, int* month) {
    if (seconds <= 0 || month == nullptr) {
        return 4;
    }
    struct tm tm_value;
    if (!BreakDown(seconds, &tm_value)) {
        return 1;
    }
    *month = tm_value.tm_mon + 1;
    return 0;
}

int ZvTime::GetYear(long seconds, int* year) {
    if (seconds <= 0 || year == nullptr) {
        return 4;
    }
    struct tm tm_value;
    if (!BreakDown(seconds, &tm_value)) {
        return 1;
    }
    *year = tm_value.tm_year + 1900;
    return 0;
}

// The week's days up to today number WeekIndex + 1; if that reaches back to the 1st, today is in
// the first week. With the 1st on a Wednesday, Saturday the 4th gives 7 >= 4, true, and Sunday the
// 5th gives 1 >= 5, false.
int ZvTime::IsFirtWeekOfMonth(long seconds, bool* answer) {
    if (answer == nullptr || seconds <= 0) {
        return 4;
    }
    int day = 0;
    int weekday = 0;
    if (GetDayOfMonth(seconds, &day) != 0 || GetDayOfWeek(seconds, &weekday) != 0) {
        return 1;
    }
    if (day > 7) {
        *answer = false;
    } else {
        *answer = WeekIndex(weekday) + 1 >= day;
    }
    return 0;
}

// Compares the days left in the week with those left in the month, today included in both. In a
// 30-day month ending on a Tuesday, Sunday the 28th gives 7 >= 3, true, and Saturday the 27th
// gives 1 >= 4, false.
int ZvTime::IsLastWeekOfMonth(long seconds, bool* answer) {
    if (answer == nullptr || seconds <= 0) {
        return 4;
    }
    int day = 0;
    int days = 0;
    int weekday = 0;
    if (GetDayOfMonth(seconds, &day) != 0 || GetAllDaysOfMonth(seconds, &days) != 0 ||
        GetDayOfWeek(seconds, &weekday) != 0) {
        return 1;
    }
    *answer = 7 - WeekIndex(weekday) >= days - day + 1;
    return 0;
}

int ZvTime::IsAtTheSameWeek(long a, long b, bool* answer) {
    // Zero passes this check but is refused by GetDayOfWeek, which returns the same 4.
    if (a < 0 || b < 0 || answer == nullptr) {
        return 4;
    }
    int wa = 0;
    int wb = 0;
    int ret = GetDayOfWeek(a, &wa);
    if (ret != 0) {
        return ret;
    }
    ret = GetDayOfWeek(b, &wb);
    if (ret != 0) {
        return ret;
    }
    wa = WeekIndex(wa);
    wb = WeekIndex(wb);
    // If the later moment has the earlier weekday, a Sunday lies between them: Saturday 6 and the
    // next day's 0 differ. Otherwise the distance decides, under one day for equal weekdays and
    // under seven for others. A Friday and the Monday before it, 345600 seconds apart, share a
    // week.
    if ((wa > wb && a < b) || (wa < wb && a > b)) {
        *answer = false;
    } else if (wa == wb && (a > b ? a - b : b - a) <= 86399) {
        *answer = true;
    } else if ((wa > wb && a - b <= 604799) || (wb > wa && b - a <= 604799)) {
        *answer = true;
    } else {
        *answer = false;
    }
    return 0;
}
