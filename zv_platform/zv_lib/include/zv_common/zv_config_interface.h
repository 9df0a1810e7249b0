#ifndef ZV_COMMON_ZV_CONFIG_INTERFACE_H
#define ZV_COMMON_ZV_CONFIG_INTERFACE_H

#include <functional>
#include <string>

// Base of a settings class read from an XML file: one root element (any name) whose direct
// children are the settings, the tag the key and the text the value, in document order.
class ZvConfigInterface {
public:
    // Walks the file, handing every setting to ParseElem until it answers false, then answers
    // what CheckVarValidity says.
    bool LoadConfigFile(std::string path);

    // The walk itself, for any settings class: hands every setting of the file to take until it
    // answers false. A file that is not XML simply holds no settings.
    static void ReadSettings(const std::string& path, const std::function<bool(std::string, std::string)>& take);
    // atoi without its undefined overflow: the leading number, clamped to the int range, else 0.
    static int AtoiClamped(const std::string& text);

    virtual void PrintVars() = 0;
    // Takes one setting; false ends the walk.
    virtual bool ParseElem(std::string tag, std::string value) = 0;
    virtual bool CheckVarValidity() = 0;

protected:
    // Not virtual: settings objects are never deleted through this base.
    ~ZvConfigInterface() {}
};

#endif
