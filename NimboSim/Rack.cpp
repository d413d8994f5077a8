/*
 * Builds a simulated rack from a config by wiring boards, buses, GPIO lines and device nodes to
 * one kernel, and turns its state back into a config. fromFile locks and reads a file and passes a
 * Backing on; the constructor then registers writeBack as the kernel's saver, while a rack from
 * fromJson has none. Calls from outside reach boards, faults and the save status inside
 * m_kernel->locked. Helpers such as boardModel and configLocked take no lock themselves and rely
 * on their caller for it.
 */
#include "Rack.h"

#include "Boards/Board.h"
#include "Boards/Types/BoardParts.h"
#include "Buses/CanNetwork.h"
#include "Buses/I2cBus.h"
#include "Buses/I2cDevice.h"
#include "Buses/SpiBus.h"
#include "Buses/SpiDevice.h"
#include "Buses/SerialPort.h"
#include "Host/CpuInfo.h"
#include "Host/GpioPinLevels.h"
#include "Host/Gpio.h"
#include "Kernel/TextFile.h"
#include "Json/RackError.h"
#include "RackFile/RackFile.h"

#include <stdexcept>
#include <utility>

namespace nimbosim
{
namespace
{
std::string boardName(unsigned bus, unsigned id)
{
    return "bus " + std::to_string(bus) + ", id " + std::to_string(id);
}
}  // namespace

Rack::Rack(RackConfig config, Options options) : Rack(std::move(config), options, std::nullopt) {}

// config.host is moved into m_host, so the body reads the host from there. config.faults is
// copied, because the body still has to hand the rules to the kernel.
Rack::Rack(RackConfig config, Options options, std::optional<Backing> backing)
    : m_kernel(std::make_unique<Kernel>(options)),
      m_host(std::move(config.host)),
      m_fileFaults(config.faults),
      m_hostAsRead(std::move(config.hostAsRead)),
      m_faultsAsRead(std::move(config.faultsAsRead)),
      m_spiBuses(std::make_unique<SpiBuses>()),
      m_backing(std::move(backing))
{
    Kernel& kernel = *m_kernel;
    kernel.locked([&] {
        for (const auto& rule : config.faults)
        {
            kernel.faults().add(rule);
        }
    });
    m_gpio = std::make_unique<PiGpio>(kernel, m_host);
    for (auto& state : config.boards)
    {
        auto& board = m_boards.emplace_back(std::make_unique<Board>(std::move(state), kernel));
        i2cBus(board->state().bus).attach(board->state().address(), board->mainMcu());
        // Every board hears the Pi's SPI buses, whichever I2C bus it is on.
        m_spiBuses->attach(board->spi().chipSelect(0));
        m_spiBuses->attach(board->spi().chipSelect(1));
        board->pins().attach(m_gpio->lines());
        if (BoardParts* parts = board->parts())
        {
            // Runs once this board's I2C, SPI and GPIO connections are in place; boards later in
            // the list are not attached yet.
            parts->wired();
        }
    }
    // After the loop, so that tracing begins only when the boards are attached and wired.
    m_gpio->startTracing();
    for (const auto& claimed : m_host.i2cClaimed)
    {
        i2cBus(claimed.bus).claim(claimed.address);
    }
    // Only the host's listed buses get a device node. i2cBus() also makes a bus for a board or a
    // claimed address elsewhere, but that bus gets no node here.
    for (const unsigned bus : m_host.i2cBuses)
    {
        kernel.addDevice(i2cDevicePath(bus), std::make_unique<I2cAdapterNode>(i2cBus(bus), kernel));
    }
    kernel.addDeviceTree(std::string(kI2cPathPrefix), std::make_unique<MissingI2cNode>(kernel));
    m_gpioLevels = std::make_unique<GpioPinLevels>(m_gpio->lines());
    m_spiBuses->setPinLevels(m_gpioLevels.get());
    addSpiDevices(kernel, *m_spiBuses);
    kernel.addDevice("/proc/cpuinfo",
                     std::make_unique<TextNode>([revision = m_host.revision] { return cpuInfoText(revision); }));
    addBoardPorts();
    if (m_backing)
    {
        // The saver holds this, so a backed rack must stay at its address; fromFile returns a
        // temporary that is built in place. It is set last, so nothing during construction can
        // write the file.
        kernel.setSaver([this] { return writeBack(); });
    }
}

Rack Rack::fromJson(std::string_view json, Options options, const std::string& sourceName)
{
    return Rack(parseRackConfig(json, sourceName), options);
}

Rack Rack::fromFile(const std::filesystem::path& file, Options options)
{
    // A link to a missing file: the file is made where the link points.
    const std::filesystem::path target = resolvedPath(file);
    std::error_code error;
    if (target.has_parent_path())
    {
        std::filesystem::create_directories(target.parent_path(), error);
        if (error)
        {
            throw RackError(target.parent_path().string() + ": " + error.message());
        }
    }
    // Lock first, so that two processes starting together cannot both
    // create the file.
    FileLock lock(file);
    removeStaleTemporaries(file);
    // Defaults are written only when the file is surely missing. If exists() fails with an error,
    // or the target is still a link, nothing is created and the read below reports the problem.
    if (!std::filesystem::exists(target, error) && !error && !std::filesystem::is_symlink(target, error))
    {
        writeFileAtomically(file, formatRackConfig(defaultRackConfig()));
    }
    RackConfig config = parseRackConfig(readTextFile(file), file.string());
    // A file the runner may not write is refused rather than replaced.
    checkReplaceable(file);
    // The lock moves into the rack with its Backing, so it is held past this call, for as long as
    // the rack keeps the file.
    return Rack(std::move(config), options, Backing{file, std::move(lock), FileReplacer(file)});
}

// saveNow() may call writeBack(), which reads the boards and m_backing, so it must run before
// anything is torn down. Its result is dropped here; an owner that needs to know of a failure
// calls save() first.
Rack::~Rack()
{
    // A last write-back of what a failed save left unsaved.
    m_kernel->saveNow();
    // The kernel goes first: its files refer to the buses and boards.
    m_kernel.reset();
}

// The boards take the serial ports and CAN interfaces they carry in the
// order of the boards; a path that none took is no device.
void Rack::addBoardPorts()
{
    Kernel& kernel = *m_kernel;
    auto family = std::make_unique<CanSocketFamily>(kernel);
    RackPorts ports{kernel, family->network()};
    for (const auto& board : m_boards)
    {
        if (BoardParts* parts = board->parts())
        {
            parts->addPorts(ports);
        }
    }
    kernel.addDeviceTree(std::string(kSerialPathPrefix), std::make_unique<MissingSerialNode>(kernel));
    // Taken before the move, which leaves family null. The kernel owns the network from then on,
    // so the pointer is good only while m_kernel lives.
    m_canNetwork = &family->network();
    kernel.addSocketFamily(AF_CAN, std::move(family));
}

void Rack::withCanNetwork(const std::function<void(CanNetwork&)>& action)
{
    m_kernel->locked([&] { action(*m_canNetwork); });
}

// Makes the bus on first use: operator[] inserts an empty pointer, which is filled here. The bus
// is on the heap, so nodes may keep the reference while further buses are added.
I2cBus& Rack::i2cBus(unsigned number)
{
    auto& bus = m_i2cBuses[number];
    if (!bus)
    {
        bus = std::make_unique<I2cBus>(number);
    }
    return *bus;
}

Board* Rack::findBoard(unsigned bus, unsigned id) const
{
    for (const auto& board : m_boards)
    {
        if (board->state().bus == bus && board->state().id == id)
        {
            return board.get();
        }
    }
    return nullptr;
}

Board& Rack::boardModel(unsigned bus, unsigned id) const
{
    Board* board = findBoard(bus, id);
    if (board == nullptr)
    {
        throw std::out_of_range("no board at " + boardName(bus, id));
    }
    return *board;
}

// Returns a copy made under the lock, so the caller can read it while programs go on changing the
// board.
BoardState Rack::board(unsigned bus, unsigned id) const
{
    return m_kernel->locked([&] { return boardModel(bus, id).state(); });
}

// The change edits the live state and is then compared with a copy. Bus and id are the keys of
// findBoard(), and the constructor attached the board by its bus and address, so these must stay.
// Setting id 1 to 2, for instance, puts the whole earlier state back and throws.
void Rack::updateBoard(unsigned bus, unsigned id, const std::function<void(BoardState&)>& change)
{
    m_kernel->locked([&] {
        Board& board = boardModel(bus, id);
        BoardState& state = board.state();
        const BoardState before = state;
        change(state);
        if (state.bus != before.bus || state.id != before.id || state.baseAddress != before.baseAddress ||
            state.slave.has_value() != before.slave.has_value() || state.parts.type() != before.parts.type())
        {
            state = before;
            throw std::invalid_argument("a board cannot move, gain or lose its slave or change its parts: " +
                                        boardName(bus, id));
        }
        // A change that leaves the state equal notifies nobody.
        if (state != before)
        {
            board.changed();
            if (BoardParts* parts = board.parts())
            {
                parts->changedFromOutside();
            }
        }
    });
}

// The model runs with the kernel's lock held and must not keep the reference after it returns.
void Rack::withBoardModel(unsigned bus, unsigned id, const std::function<void(Board&)>& model)
{
    m_kernel->locked([&] { model(boardModel(bus, id)); });
}

void Rack::powerCycle()
{
    m_kernel->locked([&] {
        for (const auto& board : m_boards)
        {
            board->powerCycle();
        }
    });
}

RackConfig Rack::configLocked(bool withKeptRules) const
{
    RackConfig config;
    config.host = m_host;
    for (const auto& board : m_boards)
    {
        config.boards.push_back(board->state());
    }
    // When m_faultsAsRead is set and withKeptRules is false, as in writeBack(), faults stays empty
    // and only the as-read form goes along. The rules are those the rack was built with;
    // addFault() and clearFaults() change the kernel's set, not this one.
    if (withKeptRules || !m_faultsAsRead)
    {
        config.faults = m_fileFaults;
    }
    config.hostAsRead = m_hostAsRead;
    config.faultsAsRead = m_faultsAsRead;
    return config;
}

RackConfig Rack::config() const
{
    return m_kernel->locked([&] { return configLocked(); });
}

std::string Rack::toJson() const { return formatRackConfig(config()); }

bool Rack::isDirty() const { return m_kernel->hasUnsavedChanges(); }

void Rack::save()
{
    const bool saved = m_kernel->saveNow();
    if (m_backing)
    {
        // Done whether or not the save worked, and under the lock, since writeBack() uses the same
        // replacer.
        m_kernel->locked([&] { m_backing->replacer.removeSpare(); });
    }
    if (!saved)
    {
        throw RackError(lastSaveError());
    }
}

// The kernel calls this as its saver. It uses configLocked(), so the lock must already be held,
// and it turns exceptions into false for saveNow() to pass on.
bool Rack::writeBack()
{
    try
    {
        m_backing->replacer.replace(m_backing->formatter.format(configLocked(false)));
        return true;
    }
    catch (const std::exception& error)
    {
        // Nothing here resets this: after one failure and a later success, save() returns normally
        // but hasFailedSave() stays true, and finishProcessRack() still reports the error.
        m_saveFailed = true;
        m_lastSaveError = error.what();
        return false;
    }
}

bool Rack::hasFailedSave() const
{
    return m_kernel->locked([&] { return m_saveFailed; });
}

std::string Rack::lastSaveError() const
{
    return m_kernel->locked([&] { return m_lastSaveError; });
}

void Rack::addFault(const FaultRule& rule)
{
    m_kernel->locked([&] { m_kernel->faults().add(rule); });
}

void Rack::clearFaults()
{
    m_kernel->locked([&] { m_kernel->faults().clear(); });
}

}  // namespace nimbosim
