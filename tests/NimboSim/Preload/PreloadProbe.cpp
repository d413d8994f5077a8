// A program for the preloaded rack's tests, run with and without the
// library:
//   PreloadProbe files DIR   ordinary files, a pipe, a child process, a
//                            mapping and waits, printed as a transcript
//   PreloadProbe crash       writes a board's chip-select record, then aborts
//   PreloadProbe spin        writes the record over and over until killed
//   PreloadProbe copies      the board's file through copies of its
//                            descriptor, and a pipe over a rack number
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/socket.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace
{
// A negative result adds errno's text, so callers pass the system call itself as the argument,
// leaving errno from that call still in place when it is read here.
void say(const std::string& what, long result)
{
    std::printf("%s = %ld%s%s\n", what.c_str(), result, result < 0 ? " " : "", result < 0 ? std::strerror(errno) : "");
}

// The transcripts of two runs in different directories are compared as text, so nothing that
// varies between runs is printed: no path, no process id, and for open only 0 or -1 instead of the
// descriptor number.
int files(const std::string& dir)
{
    const std::string path = dir + "/probe.txt";
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    say("open", fd >= 0 ? 0 : -1);
    say("write", ::write(fd, "hello, rack\n", 12));
    // Offset 7 is the "r" of "hello, rack\n", so the read that follows returns the last 5 of the
    // 12 bytes.
    say("lseek", ::lseek(fd, 7, SEEK_SET));
    std::array<char, 64> buffer{};
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    std::printf("read %zd [%.*s]\n", got, static_cast<int>(got > 0 ? got : 0), buffer.data());
    struct stat info{};
    say("fstat", ::fstat(fd, &info));
    std::printf("size %lld regular %d\n", static_cast<long long>(info.st_size), S_ISREG(info.st_mode) ? 1 : 0);
    // F_GETFL also reports status flags; the mask leaves only the access mode, O_RDWR here.
    say("fcntl F_GETFL accmode", ::fcntl(fd, F_GETFL) & O_ACCMODE);
    void* mapped = ::mmap(nullptr, 12, PROT_READ, MAP_SHARED, fd, 0);
    std::printf("mmap [%.5s]\n", mapped == MAP_FAILED ? "" : static_cast<const char*>(mapped));
    say("munmap", ::munmap(mapped, 12));
    say("close", ::close(fd));
    say("stat", ::stat(path.c_str(), &info));
    say("access missing", ::access((dir + "/none").c_str(), F_OK));
    say("stat /dev/null char", ::stat("/dev/null", &info) == 0 && S_ISCHR(info.st_mode) ? 1 : 0);
    if (FILE* stream = std::fopen(path.c_str(), "r"))
    {
        std::array<char, 64> line{};
        // fgets keeps the newline, so the closing bracket lands on the next line of the
        // transcript.
        std::printf("fgets [%s]", std::fgets(line.data(), static_cast<int>(line.size()), stream));
        std::fclose(stream);
    }

    // A child that writes into a pipe, waited on with poll and select.
    std::array<int, 2> pipeFds{};
    say("pipe", ::pipe(pipeFds.data()));
    // Output still buffered in stdio is copied into the child. Both ways out of the child, execl
    // and _exit, drop that copy; a plain exit would print it a second time.
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::execl("/bin/sh", "sh", "-c", "echo from the child; exit 3", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    pollfd ready{pipeFds[0], POLLIN, 0};
    // poll consumes nothing, so the select below finds the same pipe still readable. Both give up
    // after 10 seconds.
    say("poll", ::poll(&ready, 1, 10'000));
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(pipeFds[0], &readable);
    timeval timeout{10, 0};
    say("select", ::select(pipeFds[0] + 1, &readable, nullptr, nullptr, &timeout));
    std::string text;
    // The loop ends when read returns 0, which needs every write end closed. That is why the
    // parent closed its own pipeFds[1] above; otherwise it would block here after the child exits.
    for (ssize_t n = 0; (n = ::read(pipeFds[0], buffer.data(), buffer.size())) > 0;)
    {
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    std::printf("child said [%s]", text.c_str());
    int status = 0;
    ::waitpid(child, &status, 0);
    say("child status", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    say("close pipe", ::close(pipeFds[0]));
    return 0;
}

// A chip-select record of the board at 0x10, which the rack file keeps.
int writeRecord(int fd, std::uint8_t used)
{
    i2c_smbus_data data{};
    const std::array<std::uint8_t, 6> record{used, 0x8F, 0x17, 0x18, 0x19, 0x1C};
    // block[0] holds the length, 6, and the data starts at block[1]. The request carries no board
    // address: the descriptor must have had one chosen with I2C_SLAVE.
    data.block[0] = record.size();
    std::memcpy(&data.block[1], record.data(), record.size());
    i2c_smbus_ioctl_data request{I2C_SMBUS_WRITE, 18, I2C_SMBUS_I2C_BLOCK_DATA, &data};
    return ::ioctl(fd, I2C_SMBUS, &request);
}

void sayRecord(const char* what, int fd)
{
    i2c_smbus_data data{};
    // For a block read the caller puts the wanted length here, and the loop below prints as many
    // bytes as block[0] holds after the call.
    data.block[0] = 6;
    i2c_smbus_ioctl_data request{I2C_SMBUS_READ, 18, I2C_SMBUS_I2C_BLOCK_DATA, &data};
    const int result = ::ioctl(fd, I2C_SMBUS, &request);
    std::printf("%s =", what);
    for (int i = 1; result == 0 && i <= data.block[0]; ++i)
    {
        std::printf(" %02x", data.block[i]);
    }
    std::printf("%s%s\n", result < 0 ? " " : "", result < 0 ? std::strerror(errno) : "");
}

// The open file is handed from number to number (fd, copy, own, high), each earlier one being
// closed before the end, so later reads work only if the file and its chosen address outlive the
// original descriptor.
int copies()
{
    const int fd = ::open("/dev/i2c-1", O_RDWR);
    say("I2C_SLAVE 0x10", ::ioctl(fd, I2C_SLAVE, 0x10));
    const int copy = ::dup(fd);
    say("close the original", ::close(fd));
    say("write through dup", writeRecord(copy, 0x1F));
    const int own = ::open("/dev/null", O_RDONLY);
    // Comparing with own prints 1 or 0 and keeps descriptor numbers out of the output. The dup2
    // also closes /dev/null.
    say("dup2 onto /dev/null is it", ::dup2(copy, own) == own);
    say("close the dup", ::close(copy));
    const int high = ::fcntl(own, F_DUPFD_CLOEXEC, 100);
    say("F_DUPFD_CLOEXEC 100 at least 100", high >= 100);
    say("its F_GETFD", ::fcntl(high, F_GETFD));
    say("close the dup2", ::close(own));
    sayRecord("read through F_DUPFD_CLOEXEC", high);

    // A second file of the bus, with no address chosen, replaced by the first.
    const int other = ::open("/dev/i2c-1", O_RDWR);
    // This opening had no address chosen, so reading the record through it shows that the number
    // now names the first file, with its 0x10.
    say("dup2 over a rack descriptor is it", ::dup2(high, other) == other);
    sayRecord("read through it", other);
    // Equal numbers are where the two calls differ: dup3 fails with EINVAL, dup2 returns the
    // number and leaves it open.
    say("dup3 onto itself", ::dup3(other, other, 0));
    say("dup2 onto itself", ::dup2(other, other) == other);

    std::array<int, 2> pipeFds{};
    say("pipe", ::pipe(pipeFds.data()));
    say("write pipe", ::write(pipeFds[1], "p", 1));
    // From here high alone keeps the rack's file open, until it is closed last.
    say("dup2 the pipe over it is it", ::dup2(pipeFds[0], other) == other);
    char byte = 0;
    say("read the pipe there", ::read(other, &byte, 1));
    std::printf("byte [%c]\n", byte);
    for (const int open : {other, pipeFds[0], pipeFds[1]})
    {
        ::close(open);
    }
    say("close the last copy", ::close(high));
    return 0;
}

int boardWrites(bool forever)
{
    const int fd = ::open("/dev/i2c-1", O_RDWR);
    // The calls run in order and stop at the first failure, so perror names that one. Exit status
    // 1 tells a failed setup from an end by signal.
    if (fd < 0 || ::ioctl(fd, I2C_SLAVE, 0x10) < 0 || writeRecord(fd, 0x1F) < 0)
    {
        std::perror("PreloadProbe");
        return 1;
    }
    // With forever false the body never runs and control falls to abort; with it true the loop has
    // no end, and used wraps from 255 to 0.
    for (std::uint8_t used = 0; forever; ++used)
    {
        writeRecord(fd, used);
    }
    std::abort();
}
}  // namespace

// A thread waiting on a CAN socket of the rack (a poll of 300 ms), cancelled
// 50 ms into its wait: with its cancellation disabled it goes on to the
// time-out, with it enabled it ends in the wait.
struct Waiting
{
    int socket;
    int cancelState;
    // poll never returns -2, so finding it after the join means the thread ended before poll
    // returned.
    int polled = -2;
};

void* pollCan(void* argument)
{
    auto* waiting = static_cast<Waiting*>(argument);
    ::pthread_setcancelstate(waiting->cancelState, nullptr);
    pollfd ready{waiting->socket, POLLIN, 0};
    // Cancellation is deferred by default and poll is a cancellation point, so an enabled thread
    // ends inside this call, and the assignment is skipped.
    waiting->polled = ::poll(&ready, 1, 300);
    return nullptr;
}

int cancels()
{
    const int can = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(::if_nametoindex("can1"));
    say("bind can1", ::bind(can, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    for (const auto& [what, state] : {std::pair{"disabled", PTHREAD_CANCEL_DISABLE}, std::pair{"enabled", PTHREAD_CANCEL_ENABLE}})
    {
        // The thread works on this local through a pointer, so the join must come before the end
        // of the loop body.
        Waiting waiting{can, state};
        pthread_t thread{};
        ::pthread_create(&thread, nullptr, pollCan, &waiting);
        ::usleep(50'000);
        ::pthread_cancel(thread);
        void* ended = nullptr;
        ::pthread_join(thread, &ended);
        std::printf("%s: %s, poll = %d\n", what, ended == PTHREAD_CANCELED ? "cancelled" : "not cancelled", waiting.polled);
    }
    ::close(can);
    return 0;
}

int main(int argc, char** argv)
{
    // No argument gives an empty mode, which matches nothing and ends in the usage text with
    // status 2, as does "files" without a directory.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "files" && argc > 2)
    {
        return files(argv[2]);
    }
    if (mode == "copies")
    {
        return copies();
    }
    if (mode == "crash" || mode == "spin")
    {
        return boardWrites(mode == "spin");
    }
    if (mode == "cancels")
    {
        return cancels();
    }
    std::fprintf(stderr, "usage: PreloadProbe files DIR | crash | spin | copies | cancels\n");
    return 2;
}
