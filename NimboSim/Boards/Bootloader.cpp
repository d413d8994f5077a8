#include "Boards/Bootloader.h"

#include "Boards/Board.h"
#include "Kernel/Kernel.h"
#include "Kernel/Trace.h"
#include "NimboProgramKeys.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

namespace nimbosim
{
namespace
{
constexpr int kNotAcknowledged = -EREMOTEIO;
constexpr std::size_t kChunkSize = 32;
constexpr std::array<std::uint8_t, boot::kCommandSize> kStartTransferCommand = {boot::kStartTransfer, 0, 0, 0};

// The block addresses of the application window: 0x4100 + 256 x n.
bool isBlockAddress(std::uint32_t address)
{
    return address >= FlashImage::kStart && (address - FlashImage::kStart) % boot::kBlockSize == 0 &&
           FlashImage::contains(address, boot::kBlockSize);
}

// Keeps the first bytes of a record that a shorter write replaces, and
// drops what a longer one carries past its end.
template <std::size_t N>
std::array<std::uint8_t, N> overwrite(std::array<std::uint8_t, N> record, std::span<const std::uint8_t> data)
{
    std::copy_n(data.begin(), std::min(data.size(), N), record.begin());
    return record;
}

void countDown(std::uint32_t& polls)
{
    if (polls > 0)
    {
        --polls;
    }
}

std::string boardTraceName(Board& board, const char* which)
{
    const BoardState& state = board.state();
    return "boot i2c-" + std::to_string(state.bus) + ' ' + formatAddress(state.address()) + ' ' + which;
}
}  // namespace

Bootloader::Bootloader(Board& board, Mcu& mcu, BootloaderState& state, std::string traceName, Bootloader* slave,
                       bool gated)
    : m_board(board), m_mcu(mcu), m_state(state), m_traceName(std::move(traceName)), m_slave(slave), m_gated(gated)
{
    m_fuseRegister.fill(0xFF);
    m_headerRegister.fill(0xFF);
    defineRegisters();
}

void Bootloader::defineRegisters()
{
    RegisterMap& application = m_mcu.registers(kModeApplication);
    RegisterMap& bootloader = m_mcu.registers(kModeBootloader);
    if (m_gated)
    {
        const Register unlockRegister{.read = {}, .write = [this](Data data) { return unlock(data); }};
        application.define(boot::kUnlockRegister, unlockRegister);
        bootloader.define(boot::kUnlockRegister, unlockRegister);
    }
    const Register statusRegister{.read = [this](Out out) { return status(out); }, .write = {}};
    application.define(boot::kStatusRegister, statusRegister);
    bootloader.define(boot::kStatusRegister, statusRegister);
    application.define(boot::kBlockRegister,
                       {.read = {}, .write = [this](Data data) { return applicationCommand(data); }});
    bootloader.define(boot::kBlockRegister,
                      {.read = {}, .write = [this](Data data) { return bootloaderCommand(data); }});
    bootloader.define(boot::kReceiveRegister, {.read = [this](Out out) { return receive(out); }, .write = {}});
    bootloader.define(boot::kTransmitRegister, {.read = {}, .write = [this](Data data) { return transmit(data); }});
    bootloader.define(boot::kFusesRegister,
                      {.read = [this](Out out) { return readLoaded(boot::kFusesRegister, m_fuseRegister, out); },
                       .write = [this](Data data) { return writeFuses(data); }});
    bootloader.define(boot::kHeaderRegister,
                      {.read = [this](Out out) { return readLoaded(boot::kHeaderRegister, m_headerRegister, out); },
                       .write = [this](Data data) { return writeHeader(data); }});
}

// Exactly the sequence unlocks; anything else (ten zero bytes among it)
// locks again.
int Bootloader::unlock(Data data)
{
    if (!answers())
    {
        return kNotAcknowledged;
    }
    m_unlocked = std::ranges::equal(data, NMBC_PGM_UNLOCK_SEQUENCE);
    return 0;
}

// The application knows three commands: the switch into the bootloader, and
// (doing nothing) running the application and selecting a target.
int Bootloader::applicationCommand(Data data)
{
    if (!answers())
    {
        return kNotAcknowledged;
    }
    if (data.size() < boot::kCommandSize)
    {
        return 0;  // an incomplete command is ignored
    }
    switch (data[0])
    {
    case boot::kRunBootloader:
        if (!unlocked())
        {
            return kNotAcknowledged;
        }
        enterBootloader();
        return 0;
    case boot::kRunApplication:
    case boot::kSelectTarget:
        return 0;
    default:
        return kNotAcknowledged;
    }
}

int Bootloader::bootloaderCommand(Data data)
{
    if (!answers())
    {
        return kNotAcknowledged;
    }
    if (data.size() < boot::kCommandSize)
    {
        return 0;
    }
    const std::uint8_t code = data[0];
    const std::uint32_t address =
        std::uint32_t{data[1]} | (std::uint32_t{data[2]} << 8) | (std::uint32_t{data[3]} << 16);
    if (code == boot::kSelectTarget)
    {
        return select(address);
    }
    if (code == boot::kStartTransfer)
    {
        m_position = 0;  // the buffer of this microcontroller, whatever the target
        return 0;
    }
    if (m_slaveTargeted)
    {
        return relay(code, address, data.first(boot::kCommandSize));
    }
    ProgramState& program = m_state.program;
    switch (code)
    {
    case boot::kReadBlock:
        if (!isBlockAddress(address))
        {
            return kNotAcknowledged;
        }
        program.flash.read(address, m_buffer);
        return 0;
    case boot::kWriteBlock:
        if (!unlocked() || !isBlockAddress(address))
        {
            return kNotAcknowledged;
        }
        if (program.flash.write(address, m_buffer))
        {
            m_board.changed();
        }
        setValid(false);  // until a header with the signature follows
        startWrite();
        return 0;
    case boot::kInvalidate:
        if (!unlocked())
        {
            return kNotAcknowledged;
        }
        setValid(false);
        startWrite();
        return 0;
    case boot::kRunApplication:
        if (program.valid)
        {
            runApplication();
        }
        return 0;  // an invalid application never runs: the bootloader stays
    case boot::kRunBootloader:
        return unlocked() ? 0 : kNotAcknowledged;  // running already
    case boot::kLoadFuses:
        m_fuseRegister = fusesToWire(program.fuses);
        return 0;
    case boot::kLoadHeader:
        m_headerRegister = program.header.toWire(checkValue());
        return 0;
    default:
        return kNotAcknowledged;  // the relay commands need the slave as target
    }
}

// With the slave as target, the commands go on to the slave's bootloader;
// the gate is this one's.
int Bootloader::relay(std::uint8_t code, std::uint32_t address, Data command)
{
    switch (code)
    {
    case boot::kReadBlock:
    {
        const int result = slaveWrite(boot::kBlockRegister, command);
        m_slaveReadAddress = result == 0 ? std::optional(address) : std::nullopt;
        return result;
    }
    case boot::kWriteBlock:
        if (!unlocked() || m_slaveSentAddress != address)
        {
            return kNotAcknowledged;  // the slave holds another block, or none
        }
        m_slaveSentAddress.reset();
        return slaveWrite(boot::kBlockRegister, command);
    case boot::kInvalidate:
    case boot::kRunBootloader:
        return unlocked() ? slaveWrite(boot::kBlockRegister, command) : kNotAcknowledged;
    case boot::kRunApplication:
    case boot::kLoadFuses:
    case boot::kLoadHeader:
        return slaveWrite(boot::kBlockRegister, command);
    case boot::kFetchFromSlave:
        return fetchFromSlave(address);
    case boot::kSendToSlave:
        return sendToSlave(address);
    default:
        return kNotAcknowledged;
    }
}

int Bootloader::select(std::uint32_t address)
{
    if (address == 0)
    {
        m_slaveTargeted = false;
        return 0;
    }
    if (address == 1 && m_slave != nullptr)
    {
        m_slaveTargeted = true;
        return 0;
    }
    return kNotAcknowledged;
}

// The slave's transfer buffer, drained into this one's.
int Bootloader::fetchFromSlave(std::uint32_t address)
{
    if (m_slaveReadAddress != address)
    {
        return kNotAcknowledged;
    }
    int result = slaveWrite(boot::kBlockRegister, kStartTransferCommand);
    for (std::size_t offset = 0; result == 0 && offset < boot::kBlockSize; offset += kChunkSize)
    {
        result = slaveRead(boot::kReceiveRegister, std::span(m_buffer).subspan(offset, kChunkSize));
    }
    return result;
}

// This transfer buffer, filled into the slave's.
int Bootloader::sendToSlave(std::uint32_t address)
{
    int result = slaveWrite(boot::kBlockRegister, kStartTransferCommand);
    for (std::size_t offset = 0; result == 0 && offset < boot::kBlockSize; offset += kChunkSize)
    {
        result = slaveWrite(boot::kTransmitRegister, std::span(m_buffer).subspan(offset, kChunkSize));
    }
    m_slaveSentAddress = result == 0 ? std::optional(address) : std::nullopt;
    return result;
}

int Bootloader::slaveWrite(std::uint8_t reg, Data data) { return m_slave->m_mcu.writeRegister(reg, data); }

int Bootloader::slaveRead(std::uint8_t reg, Out out) { return m_slave->m_mcu.readRegister(reg, out); }

// The chunks of a pass follow each other from the start of the buffer; none
// may run past its end.
int Bootloader::transmit(Data data)
{
    if (!answers() || data.size() > m_buffer.size() - m_position)
    {
        return kNotAcknowledged;
    }
    std::ranges::copy(data, m_buffer.begin() + static_cast<std::ptrdiff_t>(m_position));
    m_position += data.size();
    return 0;
}

int Bootloader::receive(Out out)
{
    if (!answers() || out.size() > m_buffer.size() - m_position)
    {
        return kNotAcknowledged;
    }
    const auto first = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_position);
    std::copy(first, first + static_cast<std::ptrdiff_t>(out.size()), out.begin());
    m_position += out.size();
    return 0;
}

// The fuses and the header: written to flash (behind the gate, busy for
// the write time), or read from what their load command put into the
// register (0xFF before any); with the slave as target, the slave's.
template <typename Store>
int Bootloader::writeStored(std::uint8_t reg, Data data, Store store)
{
    if (!answers() || !unlocked())
    {
        return kNotAcknowledged;
    }
    if (m_slaveTargeted)
    {
        return slaveWrite(reg, data);
    }
    store(data);
    startWrite();
    return 0;
}

int Bootloader::readLoaded(std::uint8_t reg, std::span<const std::uint8_t> loaded, Out out)
{
    if (!answers())
    {
        return kNotAcknowledged;
    }
    return m_slaveTargeted ? slaveRead(reg, out) : readRecord(loaded, out);
}

// Stores a changed record and says so.
template <typename Record>
void Bootloader::keep(Record& record, const Record& updated)
{
    if (updated != record)
    {
        record = updated;
        m_board.changed();
    }
}

int Bootloader::writeFuses(Data data)
{
    return writeStored(boot::kFusesRegister, data, [this](Data bytes) {
        auto& fuses = m_state.program.fuses;
        keep(fuses, fusesFromWire(overwrite(fusesToWire(fuses), bytes)));
    });
}

// A header with the signature makes the application whole; any other makes
// it invalid.
int Bootloader::writeHeader(Data data)
{
    return writeStored(boot::kHeaderRegister, data, [this](Data bytes) {
        AppHeader& header = m_state.program.header;
        keep(header, AppHeader::fromWire(overwrite(header.toWire(0), bytes)));
        setValid(header.appSignature == NMBC_PGM_APP_SIGNATURE);
    });
}

// Answered while busy, with bit 0 set; with the slave as target, the slave's.
int Bootloader::status(Out out)
{
    if (silent())
    {
        countDown(m_silentPolls);
        return kNotAcknowledged;
    }
    if (m_slaveTargeted && !busy())
    {
        return slaveRead(boot::kStatusRegister, out);
    }
    const bool busyNow = busy();
    countDown(m_busyPolls);
    const std::array<std::uint8_t, 1> value = {busyNow ? boot::kStatusBusy : std::uint8_t{0}};
    return readRecord(value, out);
}

void Bootloader::enterBootloader()
{
    switchMode(kModeBootloader);
    const BootloaderSettings& settings = m_state.settings;
    startWindow(m_busy, m_busyEnd, settings.startBusyMs);
    startWindow(m_silent, m_silentEnd, settings.startNakMs);
    m_busyPolls = 0;
    m_silentPolls = settings.startNakPolls;
}

void Bootloader::runApplication()
{
    switchMode(kModeApplication);
    startWindow(m_busy, m_busyEnd, 0);
    startWindow(m_silent, m_silentEnd, 0);
    m_busyPolls = 0;
    m_silentPolls = 0;
}

// A switch of mode restarts the microcontroller: the unlock, the target and
// the buffers are gone.
void Bootloader::switchMode(std::uint8_t mode)
{
    m_mcu.setMode(mode);
    m_board.changed();
    m_unlocked = false;
    m_slaveTargeted = false;
    m_position = 0;
    m_fuseRegister.fill(0xFF);
    m_headerRegister.fill(0xFF);
    m_slaveReadAddress.reset();
    m_slaveSentAddress.reset();
    trace(mode == kModeBootloader ? "mode bootloader" : "mode application");
}

void Bootloader::setValid(bool valid)
{
    if (m_state.program.valid != valid)
    {
        m_state.program.valid = valid;
        m_board.changed();
        trace(valid ? "application valid" : "application invalid");
    }
}

void Bootloader::startWrite()
{
    startWindow(m_busy, m_busyEnd, m_state.settings.writeMs);
    m_busyPolls = m_state.settings.writeBusyPolls;
}

// Sets flag for ms on the rack's clock (clears it for 0).
void Bootloader::startWindow(bool& flag, Scheduler::Id& end, std::uint32_t ms)
{
    Kernel& kernel = m_board.kernel();
    kernel.scheduler().cancel(end);
    flag = ms > 0;
    if (flag)
    {
        end = kernel.scheduler().at(kernel.now() + std::chrono::milliseconds(ms), [&flag] { flag = false; });
    }
}

// Over the application as the header gives it: from 0x4100 through
// 0x4100 + appSize.
std::uint16_t Bootloader::checkValue() const
{
    const std::size_t length =
        std::min<std::size_t>(std::size_t{m_state.program.header.appSize} + 1, FlashImage::kSize);
    std::vector<std::uint8_t> bytes(length);
    m_state.program.flash.read(FlashImage::kStart, bytes);
    return crc16Ccitt(bytes);
}

void Bootloader::trace(const std::string& event) { m_board.kernel().trace().add(m_traceName + ' ' + event); }

BoardBootloaders::BoardBootloaders(Board& board)
{
    if (Mcu* slave = board.slaveMcu())
    {
        m_slave.emplace(board, *slave, board.state().slave->bootloader, boardTraceName(board, "slave"), nullptr, false);
    }
    m_main.emplace(board, board.mainMcu(), board.state().bootloader, boardTraceName(board, "main"),
                   m_slave ? &*m_slave : nullptr, true);
}

Identity runningIdentity(const Identity& identity, const BootloaderState& bootloader)
{
    Identity shown = identity;
    if (identity.mode == kModeBootloader)
    {
        shown.firmware = {bootloader.settings.version, bootloader.settings.date};
    }
    return shown;
}

}  // namespace nimbosim
