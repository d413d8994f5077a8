#include "Boards/Types/Garnet.h"

#include "Buses/SpiChip.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbosim
{
namespace
{
constexpr std::uint8_t kOpcodeMask = 0xF0;
constexpr std::uint8_t kOpcode = 0x40;  // 0100 A2 A1 A0 R/W
constexpr std::uint8_t kReadBit = 0x01;
constexpr std::uint8_t kIoconUnimplemented = 0x01;
// The last register of each map, after which a sequential access starts at
// 0 again.
constexpr std::uint8_t kLastBank0 = 0x15;
constexpr std::uint8_t kLastBank1 = 0x1A;
constexpr std::uint8_t kBank1PortB = 0x10;

struct RegisterKind
{
    std::string_view name;
    ExpanderRegisters::Pair ExpanderRegisters::*pair;
};

constexpr std::array<RegisterKind, kExpanderRegisterKinds> kKinds = {{
    {"IODIR", &ExpanderRegisters::iodir},
    {"IPOL", &ExpanderRegisters::ipol},
    {"GPINTEN", &ExpanderRegisters::gpinten},
    {"DEFVAL", &ExpanderRegisters::defval},
    {"INTCON", &ExpanderRegisters::intcon},
    {"IOCON", nullptr},
    {"GPPU", &ExpanderRegisters::gppu},
    {"INTF", &ExpanderRegisters::intf},
    {"INTCAP", &ExpanderRegisters::intcap},
    {"GPIO", nullptr},
    {"OLAT", &ExpanderRegisters::olat},
}};

// A register of one port, as an address reaches it.
struct Location
{
    ExpanderRegister kind;
    unsigned port;
};

// BANK = 0 pairs each register's ports at two addresses in a row; BANK = 1
// puts port A at 0x00 to 0x0A and port B at 0x10 to 0x1A. Other addresses
// reach nothing.
std::optional<Location> locate(std::uint8_t address, bool bank1)
{
    if (!bank1)
    {
        if (address <= kLastBank0)
        {
            return Location{static_cast<ExpanderRegister>(address / 2), address % 2U};
        }
        return std::nullopt;
    }
    const unsigned offset = address & 0x0FU;
    if (address <= kLastBank1 && offset < kExpanderRegisterKinds)
    {
        return Location{static_cast<ExpanderRegister>(offset), (address & kBank1PortB) != 0 ? 1U : 0U};
    }
    return std::nullopt;
}

std::string hex(std::uint8_t value)
{
    std::array<char, 3> text{};
    std::snprintf(text.data(), text.size(), "%02X", value);
    return text.data();
}

std::string registerName(std::optional<Location> location, std::uint8_t address)
{
    if (!location)
    {
        return "0x" + hex(address);
    }
    std::string name(expanderRegisterName(location->kind));
    if (location->kind != ExpanderRegister::kIocon)
    {
        name += location->port == 0 ? 'A' : 'B';
    }
    return name;
}

char portName(unsigned port) { return port == 0 ? 'A' : 'B'; }
}  // namespace

std::string_view expanderRegisterName(ExpanderRegister kind) { return kKinds.at(static_cast<std::size_t>(kind)).name; }

ExpanderRegisters::Pair ExpanderRegisters::*expanderPair(ExpanderRegister kind)
{
    return kKinds.at(static_cast<std::size_t>(kind)).pair;
}

std::uint8_t expanderPins(const GarnetState& state, unsigned expander, unsigned port)
{
    const ExpanderRegisters& r = state.running.expanders.at(expander);
    const auto& world = port == 0 ? state.inputs.levels : state.inputs.loads;
    std::uint8_t levels = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
    {
        const auto mask = static_cast<std::uint8_t>(1U << bit);
        const std::optional<bool>& held = world.at(expander * 8 + bit);
        bool high = false;
        if (held)
        {
            high = *held;
        }
        else if ((r.iodir[port] & mask) == 0)
        {
            high = (r.olat[port] & mask) != 0;
        }
        else
        {
            high = (r.gppu[port] & mask) != 0;
        }
        if (high)
        {
            levels |= mask;
        }
    }
    return levels;
}

// One expander on the board's CE0. A frame is its control byte (the fixed
// code, the hardware address, the read bit), the register address, then
// data bytes, one register each, the address moving on as IOCON says.
// Without HAEN the expander takes itself for address 0, whatever its pins.
class GarnetParts::Expander final : public SpiChip
{
public:
    Expander(GarnetParts& parts, unsigned address) : m_parts(parts), m_address(address) {}

    // The expander looks at its pins whenever a frame begins, as the chip
    // watches them all the time.
    void selected() override
    {
        m_inFrame = true;
        m_position = 0;
        m_mine = false;
        m_accesses.clear();
        m_notes.clear();
        evaluate();
    }

    void transfer(SpiTransfer& transfer) override
    {
        for (std::size_t i = 0; i < transfer.mosi.size(); ++i, ++m_position)
        {
            const std::uint8_t in = transfer.mosi[i];
            if (m_position == 0)
            {
                m_control = in;
                m_mine = addressed(in);
            }
            else if (m_position == 1)
            {
                m_pointer = in;
            }
            else if (m_mine)
            {
                if ((m_control & kReadBit) != 0)
                {
                    transfer.miso[i] = read();
                }
                else
                {
                    write(in);
                }
                advance();
            }
        }
    }

    void released() override
    {
        m_inFrame = false;
        if (!m_accesses.empty())
        {
            std::string line = "expander " + std::to_string(m_address) +
                                ((m_control & kReadBit) != 0 ? " read " : " write ");
            for (std::size_t i = 0; i < m_accesses.size(); ++i)
            {
                line += (i == 0 ? "" : ", ") + m_accesses[i];
            }
            m_parts.trace(line);
        }
        for (const std::string& note : m_notes)
        {
            m_parts.trace(note);
        }
        m_notes.clear();
    }

    // Just powered (or the rack read again): no frame, the pins as they are
    // now are the ones seen last, INTA as the flags say.
    void restart()
    {
        m_inFrame = false;
        m_position = 0;
        m_mine = false;
        for (unsigned port = 0; port < 2; ++port)
        {
            m_reference[port] = pins(port);
        }
        updateInterrupt();
    }

    // The interrupt-on-change logic, after anything that may have moved a
    // pin or a setting: an enabled input that differs from what it is
    // compared with (DEFVAL, or its level when last seen) raises the port's
    // interrupt unless one is pending; the flags and the captured port keep
    // that first event until a read of GPIO or INTCAP clears it.
    void evaluate()
    {
        for (unsigned port = 0; port < 2; ++port)
        {
            const std::uint8_t now = pins(port);
            const ExpanderRegisters& r = registers();
            if (r.intf[port] == 0)
            {
                const auto compared = static_cast<std::uint8_t>((r.intcon[port] & r.defval[port]) |
                                                                (~r.intcon[port] & m_reference[port]));
                const auto raised = static_cast<std::uint8_t>(r.gpinten[port] & r.iodir[port] & (now ^ compared));
                if (raised != 0)
                {
                    const auto captured = static_cast<std::uint8_t>(now ^ r.ipol[port]);
                    change([&](ExpanderRegisters& e) {
                        e.intf[port] = raised;
                        e.intcap[port] = captured;
                    });
                    note("interrupt " + std::string(1, portName(port)) + ": INTF " + hex(raised) + ", INTCAP " +
                         hex(captured));
                }
            }
            if (registers().intf[port] == 0)
            {
                m_reference[port] = now;
            }
        }
        updateInterrupt();
    }

private:
    ExpanderRegisters& registers() { return m_parts.state().running.expanders.at(m_address); }
    std::uint8_t pins(unsigned port) { return expanderPins(m_parts.state(), m_address, port); }

    template <typename Change>
    void change(Change apply)
    {
        m_parts.update([&](GarnetState& s) {
            apply(s.running.expanders.at(m_address));
            return 0;
        });
    }

    // A line for the trace: within a frame after the frame's own line.
    void note(std::string text)
    {
        text = "expander " + std::to_string(m_address) + ' ' + text;
        if (m_inFrame)
        {
            m_notes.push_back(std::move(text));
        }
        else
        {
            m_parts.trace(text);
        }
    }

    bool addressed(std::uint8_t control)
    {
        const unsigned answersTo = (registers().iocon & iocon::kHaen) != 0 ? m_address : 0;
        return (control & kOpcodeMask) == kOpcode && ((control >> 1) & 7U) == answersTo;
    }

    std::optional<Location> location() { return locate(m_pointer, (registers().iocon & iocon::kBank) != 0); }

    std::uint8_t read()
    {
        const auto where = location();
        std::uint8_t value = 0;
        bool clears = false;
        if (where)
        {
            const ExpanderRegisters& r = registers();
            switch (where->kind)
            {
            case ExpanderRegister::kGpio:
                value = static_cast<std::uint8_t>(pins(where->port) ^ r.ipol[where->port]);
                clears = true;
                break;
            case ExpanderRegister::kIocon:
                value = r.iocon;
                break;
            default:
                value = (r.*expanderPair(where->kind))[where->port];
                clears = where->kind == ExpanderRegister::kIntcap;
                break;
            }
        }
        m_accesses.push_back(registerName(where, m_pointer) + ' ' + hex(value));
        if (clears)
        {
            clearInterrupt(where->port);
        }
        return value;
    }

    void write(std::uint8_t value)
    {
        const auto where = location();
        m_accesses.push_back(registerName(where, m_pointer) + ' ' + hex(value));
        if (!where || where->kind == ExpanderRegister::kIntf || where->kind == ExpanderRegister::kIntcap)
        {
            return;  // read-only, or nothing there
        }
        change([&](ExpanderRegisters& r) {
            switch (where->kind)
            {
            case ExpanderRegister::kGpio:
                r.olat[where->port] = value;
                break;
            case ExpanderRegister::kIocon:
                r.iocon = static_cast<std::uint8_t>(value & ~kIoconUnimplemented);
                break;
            default:
                (r.*expanderPair(where->kind))[where->port] = value;
                break;
            }
        });
        evaluate();
    }

    // Sequential mode walks the map and starts again after its last
    // register; byte mode stays on the register, or with BANK = 0 toggles
    // between its two ports.
    void advance()
    {
        const std::uint8_t config = registers().iocon;
        const bool bank1 = (config & iocon::kBank) != 0;
        if ((config & iocon::kSeqop) == 0)
        {
            const std::uint8_t last = bank1 ? kLastBank1 : kLastBank0;
            m_pointer = m_pointer == last ? std::uint8_t{0} : static_cast<std::uint8_t>(m_pointer + 1);
        }
        else if (!bank1)
        {
            m_pointer ^= 1U;
        }
    }

    // Once the value of GPIO or INTCAP has been clocked out: INTA lets go
    // (a condition that stays raises it again), and the port's pins as they
    // are now are the ones seen last.
    void clearInterrupt(unsigned port)
    {
        if (registers().intf[port] != 0)
        {
            change([&](ExpanderRegisters& r) { r.intf[port] = 0; });
            note("interrupt " + std::string(1, portName(port)) + " cleared");
            updateInterrupt();
        }
        m_reference[port] = pins(port);
        evaluate();
    }

    // INTA: port A's interrupt, or with MIRROR either port's. It drives
    // the board's interrupt output of the expander's number.
    void updateInterrupt()
    {
        const ExpanderRegisters& r = registers();
        const bool active = r.intf[0] != 0 || ((r.iocon & iocon::kMirror) != 0 && r.intf[1] != 0);
        m_parts.board().pins().setInterrupt(m_address, active);
    }

    GarnetParts& m_parts;
    unsigned m_address;
    std::array<std::uint8_t, 2> m_reference{};  // the pins as last seen, by port
    bool m_inFrame = false;
    std::size_t m_position = 0;
    bool m_mine = false;
    std::uint8_t m_control = 0;
    std::uint8_t m_pointer = 0;
    std::vector<std::string> m_accesses;  // "GPIOA 0F", in the frame's order
    std::vector<std::string> m_notes;
};

GarnetParts::GarnetParts(Board& board) : TypeParts(board)
{
    for (unsigned address = 0; address < kGarnetExpanders; ++address)
    {
        m_expanders[address] = std::make_unique<Expander>(*this, address);
        board.spi().attach(0, *m_expanders[address]);
        m_expanders[address]->restart();
    }
}

GarnetParts::~GarnetParts() = default;

void GarnetParts::changedFromOutside()
{
    for (auto& expander : m_expanders)
    {
        expander->evaluate();
    }
}


void GarnetParts::poweredOn()
{
    for (auto& expander : m_expanders)
    {
        expander->restart();
    }
}

}  // namespace nimbosim
