#ifndef ZV_COMMON_ZV_TIME_H
#define ZV_COMMON_ZV_TIME_H

#include <string>

// A time value or duration in microseconds. Clock 0 is real time, 1 monotonic.
class ZvTime {
public:
    enum Clock { REAL_TIME = 0, MONOTONIC = 1 };

    ZvTime() : usec_(0) {}
    explicit ZvTime(long usec) : usec_(usec) {}

    // Value -1 when the clock cannot be read or the code is neither 0 nor 1.
    static ZvTime Now(int clock);
    static ZvTime Second(long n) { return ZvTime(n * 1000000L); }
    static ZvTime Millisecond(long n) { return ZvTime(n * 1000L); }
    static ZvTime Microsecond(long n) { return ZvTime(n); }

    long ToSecond() const { return usec_ / 1000000L; }
    long ToMillisecond() const { return usec_ / 1000L; }
    long ToMicrosecond() const { return usec_; }

    ZvTime Add(const ZvTime& other) const { return ZvTime(usec_ + other.usec_); }
    ZvTime Sub(const ZvTime& other) const { return ZvTime(usec_ - other.usec_); }

    // Local-time texts of the whole seconds of the value.
    std::string ToDate() const;          // %Y-%m-%d
    std::string ToDatetime() const;      // %Y-%m-%d %H:%M:%S
    std::string ToLogDatetime() const;   // %Y/%m/%d %H:%M:%S
    std::string ToMilliDatetime() const; // %Y-%m-%d %H:%M:%S.mmm
    std::string ToDigitDatetime() const; // %Y%m%d%H%M%S

    static int ConvertStrToTime(std::string text, long* seconds);
    static int ConvertTimeToStr(long seconds, std::string* text);
    static int GetAllDaysOfMonth(long seconds, int* days);
    static int GetAllDaysOfMonth(int year, int month, int* days);
    static int GetDayOfMonth(long seconds, int* day);
    static int GetDayOfWeek(long seconds, int* weekday);
    static int GetMonth(long seconds, int* month);
    static int GetYear(long seconds, int* year);
    static int IsFirtWeekOfMonth(long seconds, bool* answer);
    static int IsLastWeekOfMonth(long seconds, bool* answer);
    static int IsAtTheSameWeek(long a, long b, bool* answer);

private:
    long usec_;
};

#endif
