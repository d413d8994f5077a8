// The virtual rack: a simulated Raspberry Pi with boards on its buses. It is
// "the kernel and the boards" behind the system-call seam: the kernel
// (Kernel/) with its descriptors and device nodes, the buses and device
// nodes (Buses/, Host/), the boards and their parts (Boards/), and the rack
// file that describes them and keeps what they store (RackFile/).
//
// A test builds one from a JSON text, binds its kernel to the seam
// (Kernel/SimOs.h), calls the product and inspects the trace and the boards:
//
//     auto rack = nimbosim::Rack::fromJson(R"({"boards": [{"bus": 1, "id": 2, "type": "JASPER"}]})");
//     nimbosim::SeamBinding binding(rack.kernel());
//     ... product calls ...
//     EXPECT_EQ(rack.trace().front(), "i2c-1 open");
//     EXPECT_EQ(rack.board(1, 2).settings.ce0.used, 0);
//
// Every member may be called from any thread.
#pragma once

#include "Boards/BoardState.h"
#include "Kernel/Kernel.h"
#include "RackFile/FileUtil.h"
#include "RackFile/RackConfig.h"
#include "RackFile/RackFile.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbosim
{

class Board;
class CanNetwork;
class I2cBus;
class SpiBuses;
class GpioPinLevels;
class PiGpio;

class Rack
{
public:
    using Options = KernelOptions;

    explicit Rack(RackConfig config, Options options = {});
    // Throws RackFileError, naming sourceName, for a bad description.
    static Rack fromJson(std::string_view json, Options options = {}, const std::string& sourceName = "<json>");
    // The rack of a file, which it keeps locked and up to date: a missing
    // file (and its directories) is created from the default rack; every
    // call that changes what the file keeps writes it back before it
    // returns (and fails with EIO when that cannot be done). Throws
    // RackError (RackFileError, RackInUseError) and leaves a malformed file as
    // it was.
    static Rack fromFile(const std::filesystem::path& file, Options options = {});

    Rack(const Rack&) = delete;
    Rack& operator=(const Rack&) = delete;
    // Unbind the kernel from the seam first.
    ~Rack();

    // The system calls of the seam.
    Kernel& kernel() { return *m_kernel; }

    // --- Inspection and control, for tests and the simulator ---
    std::vector<std::string> trace() const { return m_kernel->traceLines(); }
    void clearTrace() { m_kernel->clearTrace(); }
    // Appends every later trace line to the file; throws std::system_error,
    // or std::runtime_error for what is neither a file nor a character device.
    void setTracePath(const std::filesystem::path& path) { m_kernel->setTracePath(path); }

    // A copy of a board's state; throws std::out_of_range for no such board.
    BoardState board(unsigned bus, unsigned id) const;
    // Changes a board's state as if the board had done it (a test's way to
    // put a board into its bootloader, say). The bus, id, base address and
    // whether it has a slave must stay, and its parts stay those of its
    // type; throws std::invalid_argument otherwise.
    void updateBoard(unsigned bus, unsigned id, const std::function<void(BoardState&)>& change);
    // Runs model on the board's model under the rack's lock, for tests that
    // give a board a register of their own; throws std::out_of_range.
    void withBoardModel(unsigned bus, unsigned id, const std::function<void(Board&)>& model);
    // Every board loses its power and gets it back: what the boards store
    // stays, their running state starts again from it.
    void powerCycle();

    // The rack as it would be written back, and that text.
    RackConfig config() const;
    std::string toJson() const;
    bool isDirty() const;
    // Writes the rack file back now if anything is unsaved, and leaves no
    // spare copy of it behind; throws RackError. Nothing to do for a rack
    // without a file.
    void save();
    // Whether any write-back of this rack has failed, and the last reason.
    bool hasFailedSave() const;
    std::string lastSaveError() const;

    // Faults added here apply from the next event; they are not written
    // back. clearFaults() also drops those of the file.
    void addFault(const FaultRule& rule);
    void clearFaults();

    // The CAN interfaces of the rack's BERYLs and their buses
    // (Buses/CanNetwork.h) under the rack's lock, for a test's frames from
    // other nodes.
    void withCanNetwork(const std::function<void(CanNetwork&)>& action);

    std::size_t openDescriptors() const { return m_kernel->openDescriptors(); }
    void addDevice(std::string path, std::unique_ptr<DeviceNode> node) { m_kernel->addDevice(std::move(path), std::move(node)); }
    // Manual clock only (Options::manualClock).
    void advanceClock(Clock::Duration step) { m_kernel->advanceClock(step); }

private:
    struct Backing
    {
        std::filesystem::path file;
        FileLock lock;
        FileReplacer replacer;  // goes before the lock
        RackFileFormatter formatter{};
    };

    Rack(RackConfig config, Options options, std::optional<Backing> backing);

    Board* findBoard(unsigned bus, unsigned id) const;
    Board& boardModel(unsigned bus, unsigned id) const;
    I2cBus& i2cBus(unsigned number);
    void addBoardPorts();
    // Without the fault rules where the file's text of them is kept: that
    // is what a save writes, and a copy of the rules would cost a save what
    // the kept text saves.
    RackConfig configLocked(bool withKeptRules = true) const;
    // Under the kernel's lock.
    bool writeBack();

    std::unique_ptr<Kernel> m_kernel;
    HostConfig m_host;
    std::vector<FaultRule> m_fileFaults;
    std::shared_ptr<const std::string> m_hostAsRead;
    std::shared_ptr<const std::string> m_faultsAsRead;
    std::map<unsigned, std::unique_ptr<I2cBus>> m_i2cBuses;
    std::unique_ptr<PiGpio> m_gpio;  // before the boards, whose pins are on its lines
    std::vector<std::unique_ptr<Board>> m_boards;
    std::unique_ptr<SpiBuses> m_spiBuses;
    std::unique_ptr<GpioPinLevels> m_gpioLevels;  // the GPIO lines as the SPI buses see them
    CanNetwork* m_canNetwork = nullptr;  // the kernel's AF_CAN family holds it
    std::optional<Backing> m_backing;
    bool m_saveFailed = false;
    std::string m_lastSaveError;
};

}  // namespace nimbosim
