#ifndef ZV_COMMON_ZV_APPLICATION_H
#define ZV_COMMON_ZV_APPLICATION_H

#include <string>

// Base of each service's application object: the common command line, detaching, the
// single-instance pid lock, the signal mask and the identifier files. Everything here runs on
// the main thread during start-up.
class ZvApplication {
public:
    ZvApplication();

    // Parses the command line only; the services supply the real main routine.
    virtual int main(int argc, char** argv) = 0;
    // True when the scan completed or help or version was shown.
    virtual bool ParseArgs(int argc, char** argv);
    // daemon(1, 0): keeps the working directory, standard streams to /dev/null.
    virtual bool RunInbackground();
    virtual void ShowHelp(std::string& name) const;
    virtual void ShowArgError(const std::string& name, const std::string& error, bool hint) const;
    virtual void ShowVersion(const std::string& name) const;
    // Reads the process uuid from path, or creates the file with a new one.
    virtual bool LoadProcessUUID(std::string path, std::string* uuid);
    // The calling thread's mask becomes exactly SIGPIPE and SIGCHLD; later threads inherit it.
    virtual void IgnoreSignal();

    // Takes the write lock on the pid file and writes the process id into it; true when this
    // process holds the lock. The descriptor stays open (close-on-exec) for the process's life.
    bool IsRunning(const std::string& pid_file);
    bool IsRunInbackground();

    static int GetSoftwareInstallPath(std::string* path);
    // Reads the 36-byte node uuid below root; a catalogue code.
    static int LoadNodeProcessUuid(const std::string& root, std::string* uuid);

protected:
    // Not virtual: the object lives on the stack of main and is never deleted through this base.
    ~ZvApplication();

    bool IsHelpOrVersionShown() const { return help_or_version_flag_; }
    const std::string& GetProgramName() const { return program_name_; }
    const std::string& GetConfigPath() const { return config_path_; }

    std::string program_name_;
    std::string config_path_;
    bool background_flag_;
    bool help_or_version_flag_;
};

#endif
