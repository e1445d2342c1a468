// Helpers of the toolkit tests: temporary folders, files, and peer programs run at test time.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

using Bytes = std::vector<unsigned char>;

// A private folder removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

Bytes readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const Bytes& bytes);
void writeFileText(const std::string& path, const std::string& text);
Bytes bytesOf(const std::string& text);
Bytes fromHex(const std::string& hex);
std::string toHex(const unsigned char* bytes, size_t n);
std::string toHex(const Bytes& bytes);

struct CommandResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs a program (no shell) with input on its standard input and collects both outputs.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {});

// Runs a program and fails the current test unless it exits with 0; returns its standard output.
std::string runOk(const std::vector<std::string>& argv, const std::string& input = {});

// The DER that `openssl asn1parse -genstr` makes of a generator string.
Bytes opensslGenstr(const std::string& genstr);
// The DER that `openssl asn1parse -genconf` makes of a configuration text.
Bytes opensslGenconf(const TempDir& dir, const std::string& config);

// A self-signed EC certificate and its key, made by openssl, as PEM files in dir.
struct TestSigner {
    std::string certificate;
    std::string key;
};
TestSigner makeTestSigner(const TempDir& dir);

// A program running beside the test, talked to line by line over its standard input and output;
// killed and reaped when the object goes away.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();
    pid_t pid() const { return child; }
    void send(const std::string& line);
    // The next line without its newline; empty at the end of the output.
    std::string readLine();
    // Closes the standard input and waits for the exit status.
    int wait();

private:
    pid_t child = -1;
    int toChild = -1;
    int fromChild = -1;
    std::string pending;
};
