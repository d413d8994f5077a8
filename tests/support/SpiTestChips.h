// SPI chips for tests, to attach to a board's chip select
// (board.spi().attach(0, chip)): one that records what it sees and answers a
// fixed pattern, and a register file spoken to with the I/O expanders'
// frames (control byte 0100 A2 A1 A0 R/W, register, data).
#pragma once

#include "Buses/SpiChip.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbotest
{

// Every frame it is part of, and the transfers inside; it drives `answer`
// (cycled) on MISO, or nothing when that is empty.
class RecordingChip final : public nimbosim::SpiChip
{
public:
    struct Transfer
    {
        std::vector<std::uint8_t> mosi;
        std::uint32_t clocks = 0;
        std::uint32_t mode = 0;
        std::uint32_t speedHz = 0;
    };
    using Frame = std::vector<Transfer>;

    explicit RecordingChip(std::vector<std::uint8_t> answer = {}) : m_answer(std::move(answer)) {}

    void selected() override
    {
        frames.emplace_back();
        ++m_open;
    }
    void transfer(nimbosim::SpiTransfer& transfer) override
    {
        frames.back().push_back(
            {{transfer.mosi.begin(), transfer.mosi.end()}, transfer.clocks, transfer.mode, transfer.speedHz});
        for (std::size_t i = 0; i < transfer.miso.size() && !m_answer.empty(); ++i, ++m_next)
        {
            transfer.miso[i] = m_answer[m_next % m_answer.size()];
        }
    }
    void released() override { --m_open; }

    // Frames begun and not ended (0 once every frame was released).
    int openFrames() const { return m_open; }
    // Every MOSI byte of a frame, its transfers joined.
    static std::vector<std::uint8_t> bytes(const Frame& frame)
    {
        std::vector<std::uint8_t> all;
        for (const auto& transfer : frame)
        {
            all.insert(all.end(), transfer.mosi.begin(), transfer.mosi.end());
        }
        return all;
    }

    std::vector<Frame> frames;

private:
    std::vector<std::uint8_t> m_answer;
    std::size_t m_next = 0;
    int m_open = 0;
};

// 256 byte registers behind hardware address `address`: a frame whose control
// byte names it reads (bit 0 set) or writes the registers from the one its
// second byte names on, one register per byte; it drives nothing for another
// address.
class ExpanderChip final : public nimbosim::SpiChip
{
public:
    explicit ExpanderChip(unsigned address = 0) : m_address(address) {}

    void selected() override { m_position = 0; }
    void transfer(nimbosim::SpiTransfer& transfer) override
    {
        for (std::size_t i = 0; i < transfer.mosi.size(); ++i, ++m_position)
        {
            const std::uint8_t in = transfer.mosi[i];
            if (m_position == 0)
            {
                m_control = in;
            }
            else if (m_position == 1)
            {
                m_register = in;
            }
            else if (isMine())
            {
                const auto index = static_cast<std::uint8_t>(m_register + m_position - 2);
                if ((m_control & 1) != 0)
                {
                    transfer.miso[i] = registers[index];
                }
                else
                {
                    registers[index] = in;
                }
            }
        }
    }

    std::array<std::uint8_t, 256> registers{};

private:
    bool isMine() const { return (m_control & 0xF0) == 0x40 && ((m_control >> 1) & 7) == m_address; }

    unsigned m_address;
    std::size_t m_position = 0;
    std::uint8_t m_control = 0;
    std::uint8_t m_register = 0;
};

}  // namespace nimbotest
