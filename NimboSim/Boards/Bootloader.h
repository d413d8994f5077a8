// The bootloader of a board's microcontrollers: the programming registers 0
// to 6 in the application and in the bootloader, the unlock gate, the
// transfer buffer, the flash of the application window, the fuses and the
// application header, the busy status, and on a main microcontroller with a
// slave the relay of every command to the slave's own bootloader.
#pragma once

#include "Boards/BoardState.h"
#include "Kernel/Scheduler.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nimbosim
{

class Board;
class Mcu;

// The programming registers and the block commands (byte 0 of register 1).
namespace boot
{
inline constexpr std::uint8_t kUnlockRegister = 0;
inline constexpr std::uint8_t kBlockRegister = 1;
inline constexpr std::uint8_t kReceiveRegister = 2;   // the host reads the transfer buffer
inline constexpr std::uint8_t kTransmitRegister = 3;  // the host fills it
inline constexpr std::uint8_t kFusesRegister = 4;
inline constexpr std::uint8_t kHeaderRegister = 5;
inline constexpr std::uint8_t kStatusRegister = 6;

inline constexpr std::uint8_t kReadBlock = 1;
inline constexpr std::uint8_t kWriteBlock = 2;
inline constexpr std::uint8_t kStartTransfer = 3;
inline constexpr std::uint8_t kInvalidate = 4;
inline constexpr std::uint8_t kRunApplication = 5;
inline constexpr std::uint8_t kRunBootloader = 6;
inline constexpr std::uint8_t kLoadFuses = 7;
inline constexpr std::uint8_t kLoadHeader = 9;
inline constexpr std::uint8_t kSelectTarget = 11;
inline constexpr std::uint8_t kFetchFromSlave = 12;
inline constexpr std::uint8_t kSendToSlave = 13;

inline constexpr std::size_t kBlockSize = 256;
inline constexpr std::size_t kCommandSize = 4;
inline constexpr std::uint8_t kStatusBusy = 0x01;
}  // namespace boot

// One microcontroller's bootloader. Its program and settings live in the
// board's state; the unlock, the target, the transfer buffer and the loaded
// fuse and header registers are its RAM, lost at every switch of mode.
class Bootloader
{
public:
    // slave: the bootloader this one relays to, or null. Only a bootloader
    // the host reaches directly (one without a main in front of it) has an
    // unlock gate: a slave takes the main's word for it.
    Bootloader(Board& board, Mcu& mcu, BootloaderState& state, std::string traceName, Bootloader* slave, bool gated);
    Bootloader(const Bootloader&) = delete;
    Bootloader& operator=(const Bootloader&) = delete;

private:
    using Data = std::span<const std::uint8_t>;
    using Out = std::span<std::uint8_t>;

    void defineRegisters();
    // Register handlers: 0 or -EREMOTEIO (not acknowledged).
    int unlock(Data data);
    int applicationCommand(Data data);
    int bootloaderCommand(Data data);
    int relay(std::uint8_t code, std::uint32_t address, Data command);
    int transmit(Data data);
    int receive(Out out);
    int writeFuses(Data data);
    int writeHeader(Data data);
    template <typename Store>
    int writeStored(std::uint8_t reg, Data data, Store store);
    int readLoaded(std::uint8_t reg, std::span<const std::uint8_t> loaded, Out out);
    template <typename Record>
    void keep(Record& record, const Record& updated);
    int status(Out out);

    int select(std::uint32_t address);
    int fetchFromSlave(std::uint32_t address);
    int sendToSlave(std::uint32_t address);
    int slaveWrite(std::uint8_t reg, Data data);
    int slaveRead(std::uint8_t reg, Out out);

    // A transfer the bootloader answers now, other than the status.
    bool answers() const { return !silent() && !busy(); }
    // Each window lasts until its time has passed and its status reads are used up.
    bool busy() const { return m_busy || m_busyPolls > 0; }
    bool silent() const { return m_silent || m_silentPolls > 0; }
    bool unlocked() const { return !m_gated || m_unlocked; }
    void enterBootloader();
    void runApplication();
    void switchMode(std::uint8_t mode);
    void setValid(bool valid);
    // A flash write keeps the status busy for the bootloader's write time.
    void startWrite();
    void startWindow(bool& flag, Scheduler::Id& end, std::uint32_t ms);
    std::uint16_t checkValue() const;
    void trace(const std::string& event);

    Board& m_board;
    Mcu& m_mcu;
    BootloaderState& m_state;
    std::string m_traceName;
    Bootloader* m_slave;
    bool m_gated;

    bool m_unlocked = false;
    bool m_slaveTargeted = false;
    std::array<std::uint8_t, boot::kBlockSize> m_buffer{};
    std::size_t m_position = 0;
    std::array<std::uint8_t, kFuseWireSize> m_fuseRegister{};
    std::array<std::uint8_t, AppHeader::kWireSize> m_headerRegister{};
    // The addresses of the last block the slave read and the last block
    // sent to it: a fetch and a flash write must name the same.
    std::optional<std::uint32_t> m_slaveReadAddress;
    std::optional<std::uint32_t> m_slaveSentAddress;
    bool m_busy = false;
    bool m_silent = false;
    Scheduler::Id m_busyEnd = 0;
    Scheduler::Id m_silentEnd = 0;
    std::uint32_t m_busyPolls = 0;    // status reads still to answer busy
    std::uint32_t m_silentPolls = 0;  // status reads still to refuse
};

// The bootloaders of a board: its main microcontroller's and, behind it, its
// slave's.
class BoardBootloaders
{
public:
    explicit BoardBootloaders(Board& board);

private:
    std::optional<Bootloader> m_slave;
    std::optional<Bootloader> m_main;
};

// What a microcontroller's information block shows: in its bootloader, the
// bootloader's version and date.
Identity runningIdentity(const Identity& identity, const BootloaderState& bootloader);

}  // namespace nimbosim
