/*
 * Ties the BERYL's state to the rack. The constructor puts the duplex byte and the save command on
 * the microcontroller, and addPorts later takes the rack's next serial and CAN numbers and hangs
 * devices on them. Those devices get callbacks into the board's state rather than values. The
 * registry entry adds the port keys to the generic reading and writing of the state.
 */
#include "Boards/Types/Beryl.h"

#include "Boards/BoardTypes.h"
#include "Boards/Types/BerylPortKeys.h"
#include "Buses/CanNetwork.h"
#include "Buses/SerialPort.h"

#include <chrono>
#include <optional>
#include <string>

namespace nimbosim
{
namespace
{
class BerylParts final : public TypeParts<BerylState>
{
public:
    explicit BerylParts(Board& board) : TypeParts(board)
    {
        defineSettingsByte(reg::beryl::kFullHalf, &BerylSettings::halfDuplex);
        defineCommand(reg::beryl::kSave, saveSettings<BerylState>);
    }

    // The next two serial ports (UART A, UART B) and the next two CAN
    // interfaces, whose controllers share a bus of their own. The ports
    // follow the board's state as it changes.
    void addPorts(RackPorts& ports) override
    {
        Kernel& rack = ports.kernel;
        for (std::size_t uart = 0; uart < kBerylUarts; ++uart)
        {
            const unsigned channel = ports.nextSerial + static_cast<unsigned>(uart);
            // Looks the flag up at each call, so a later change of the state reaches a port that
            // already exists.
            auto wired = [this, uart] { return state().ports.loopback[uart]; };
            rack.addDevice(serialDevicePath(channel),
                           std::make_unique<SerialNode>(
                               std::make_unique<SerialPort>(serialTraceName(channel), rack, std::move(wired))));
        }
        ports.nextSerial += kBerylUarts;
        // Kept because nextCan moves on below, while the scheduled frames still need this board's
        // first interface: with nextCan at 2, they go to "can2".
        const unsigned first = ports.nextCan;
        ports.can.addBus(first, kBerylCanControllers,
                         [this](std::size_t controller) { return state().ports.can[controller]; });
        ports.nextCan += kBerylCanControllers;
        // The rack file's frames from other nodes, timed from the rack's start.
        rack.locked([&] {
            const std::string interface = "can" + std::to_string(first);
            for (const ScheduledCanFrame& scheduled : state().ports.canFrames)
            {
                // Stays empty for a frame without everyMs, which then has no repeat period.
                std::optional<Clock::Duration> period;
                if (scheduled.everyMs)
                {
                    period = std::chrono::milliseconds(*scheduled.everyMs);
                }
                // atMs counts from the rack's clock as it stands here, not from zero.
                ports.can.sendFromNodeAt(rack.now() + std::chrono::milliseconds(scheduled.atMs), interface,
                                         scheduled.frame, period);
            }
        });
    }
};
}  // namespace

PartsType berylPartsType()
{
    // The factory and the maker stay as partsTypeOf sets them; the reader and writer are replaced
    // because the generic ones are not given the three port keys.
    PartsType type = partsTypeOf<BerylState, BerylParts>(kTypeBeryl);
    type.boardKeys.assign(kBerylPortKeys.begin(), kBerylPortKeys.end());
    type.read = [](const Node& board, std::uint8_t byte) {
        auto state = readPartsState<BerylState>(board, byte);
        state.ports = readBerylPorts(board);
        return PartsState(std::move(state));
    };
    type.put = [](JsonSource::Json& board, const PartsState& parts) {
        const auto& state = parts.get<BerylState>();
        putPartsState(board, state);
        putBerylPorts(board, state.ports);
    };
    return type;
}

}  // namespace nimbosim
