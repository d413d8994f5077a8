// The built-in default rack as a newcomer meets it: no rack file, no set-up,
// and every board's utilities giving the right answers from the first key.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "MenuSession.h"
#include "UtilitySession.h"

using nimbotest::SimRack;

namespace
{
// What is typed and the text that must follow it.
using Steps = std::vector<std::pair<std::string, std::string>>;

const char* const utilityMenuEnd = "UTILITY MENU :\n";

class DefaultRack : public nimbotest::UtilityMenus
{
protected:
    // The main menu on a rack file that does not exist yet, so that the
    // program makes it from the built-in default rack.
    void startOnDefaultRack()
    {
        rack_ = std::make_unique<SimRack>("");
        std::filesystem::remove(rack_->rackPath());
        pty_ = rack_->startOnTerminal();
        ASSERT_TRUE(pty_->waitFor(nimbotest::mainMenu)) << pty_->screen();
    }

    // The utility menu of board id, reached from the main menu.
    void openUtilities(int id)
    {
        startOnDefaultRack();
        if (id != 0)
        {
            selectBoardFromMain(id);
        }
        answer("u", utilityMenuEnd);
    }

    void walk(const Steps& steps)
    {
        for (const auto& [keys, expected] : steps)
        {
            answer(keys, expected);
            if (HasFatalFailure())
            {
                return;
            }
        }
    }

    // No action failed and no two chips answered one chip select.
    void expectNoFault() const
    {
        EXPECT_EQ(pty_->screen().find("*ERROR*"), std::string::npos) << pty_->screen();
        for (const auto& line : rack_->trace())
        {
            EXPECT_EQ(line.find("contention"), std::string::npos) << line;
        }
    }
};

TEST_F(DefaultRack, VerifiesWithoutAClash)
{
    const SimRack rack("");
    std::filesystem::remove(rack.rackPath());

    const auto result = rack.run({"-v"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "\nScanning...\n\nChecking chip selects...\n\nChecking interrupts...\n\n");
    EXPECT_EQ(result.err, "");
}

// Its chip selects are those auto-assign gives; auto-assign changes nothing
// else but the interrupts, which it leaves at the type defaults.
TEST_F(DefaultRack, AutoAssignKeepsItsChipSelects)
{
    startOnDefaultRack();
    const auto before = nlohmann::json::parse(rack_->rackText());
    answer("c", "CONFIG MENU :\n");
    answer("a", "Number of boards to configure = 4\n");
    answer("", "CONFIG MENU :\n");
    answer("x", "MAIN MENU :\n");
    leave();
    const auto after = nlohmann::json::parse(rack_->rackText());

    ASSERT_EQ(after["boards"].size(), 4u);
    for (size_t i = 0; i < 4; ++i)
    {
        for (const char* record : {"ce0", "ce1"})
        {
            EXPECT_EQ(after["boards"][i]["settings"][record], before["boards"][i]["settings"][record])
                << "board " << i << " " << record;
        }
    }
}

TEST_F(DefaultRack, OpalUtilitiesAnswerRightFromTheFirstKey)
{
    openUtilities(0);
    const std::string converted = "[0.50][1.00][1.50][2.00][2.50][3.00][3.50][4.00]";
    walk({
        {"a", "Trigger GPIO pin  : (0) > "},
        {"\r", "Raw Values[3277][6554][9830][13107][16384][19661][22938][26214]\nEng Values" + converted},
        {"", utilityMenuEnd},
        // The factory interval the board holds is one it takes back.
        {"t", "Select ADC CONVST external: (0) > "},
        {"\r", "Select ADC scan time uS   : (1000) > "},
        {"\r", "Save to EEPROM Y/N        : (n) > "},
        {"\r", "\n\nCurrent ADC CONVST Ext Pin: 0\nCurrent ADC Time (uS)     : 1000\n"},
        {"", utilityMenuEnd},
        {"d", "Choose option A-C (A) > "},
        {"\r", "DAC A value     : (0) > "},
        {"32768\r", "FSD 5.0V, Engineered=2.50V\n"},
        {"", utilityMenuEnd},
        {"z", "DAC's Zero'd\n"},
        {"", utilityMenuEnd},
        {"e", "Output[1], Zero=        0.0000000000, Span=    13107.0000000000, (-)\n"},
        {"", utilityMenuEnd},
        {"s", "Select ADC CONVST source: (0) > "},
        {"\r\r\r\r\r", "Current ADC range        : 5V\nCurrent DAC range        : 5V\n"},
        {"", utilityMenuEnd},
        {"r", "Choose option A-B (A) > "},
        {"\r", utilityMenuEnd},
        // The ADC's BUSY is IRQ0, on GPIO5; each conversion starts the next.
        {"i", "Trigger GPIO pin  : (0) > "},
        {"\r", "Interrupt GPIO pin: (0) > "},
        {"5\r", "+++ Count="},
        {"", "Values[  0.50][  1.00][  1.50][  2.00][  2.50][  3.00][  3.50][  4.00]\r"},
        {" ", utilityMenuEnd},
        {"g", "ARE YOU SURE (Y/N)? (n) > "},
        {"\r", utilityMenuEnd},
    });
    expectNoFault();
    leaveUtilities();
}

TEST_F(DefaultRack, GarnetUtilitiesAnswerRightFromTheFirstKey)
{
    openUtilities(1);
    const std::string header = ":   0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15\n";
    const std::string output3 = "                :   0  0  0  1  0  0  0  0  0  0  0  0  0  0  0  0";
    walk({
        {"s", "Select Output bit: (0) > "},
        {"3\r", "On(1) or Off(0)  : (0) > "},
        {"1\r", "  Current values" + header + output3 + "\n"},
        {"", utilityMenuEnd},
        {"o", "  Board Outputs " + header + output3 + "\r"},
        {" ", utilityMenuEnd},
        {"g", "  Board Inputs  " + header},
        {" ", utilityMenuEnd},
        {"r", "  IRQ Requests  " + header},
        {" ", utilityMenuEnd},
        {"e", "Select interrupt enable bit: (0) > "},
        {"\r1\r", "  Current values" + header + "                :   1  0"},
        {"", utilityMenuEnd},
        {"f", "Select on change bit: (0) > "},
        {"\r\r\r", "  Default values:"},
        {"", utilityMenuEnd},
        {"i", "Select Polarity bit: (0) > "},
        {"\r\r", "  Current values" + header},
        {"", utilityMenuEnd},
        {"p", "  Board Outputs " + header},
        {"", "                :   0  1  0  1"},
        {" ", utilityMenuEnd},
        // Its IRQ0 is on GPIO6.
        {"t", "Select test bit: (0) > "},
        {"\r", "Select GPIO pin: (0) > "},
        {"6\r", "  Waiting for IRQ...\n"},
        {" ", utilityMenuEnd},
        {"z", "Clear all outputs"},
        {"", utilityMenuEnd},
    });
    expectNoFault();
    leaveUtilities();
}

TEST_F(DefaultRack, JasperUtilitiesAnswerRightFromTheFirstKey)
{
    openUtilities(2);
    walk({
        {"r", "\r Psu Levels V1+: 12.0, V2+: 0.0,  V+: 12.0, +5V: 5.00, +5I: 0.502, Temp: 25.0, Status: 0x00, "
              "PC:     0 PCW:   0 PCOT:   0\r"},
        {" ", utilityMenuEnd},
        {"2", "V2 on(1) or off(0) (0) > "},
        {"\r\r", utilityMenuEnd},
        {"c", "Fan on(1) or off(0) (0) > "},
        {"\r", utilityMenuEnd},
        {"d", "On  Delay (0) > "},
        {"\r\r", utilityMenuEnd},
        {"e", "Measurement[5],  Zero=        0.0000000000, Span=        1.0000000000, (-)\n"},
        {"", utilityMenuEnd},
        {"p", "Reset Watchdog...\n"},
        {"", utilityMenuEnd},
        // Its pins are clear of the other boards' interrupts and of GPIO0.
        {"s", "Select V1 Power loss GPIO: (4) > "},
        {"\r\r\r\r\r\r\r\r\r\r\r\r", "Current GPIO for V1          : 4, Pol=L\n"
                                     "Current GPIO for Power Signal: 16, Pol=L\n"
                                     "Current GPIO for Watchdog    : 18, Pol=L\n"
                                     "Current GPIO for Wdog signal : 17, Pol=L\n"
                                     "Current GPIO for CPU fan     : 20, Pol=L\n"
                                     "Current GPIO for Power Off   : 21\n"},
        {"", utilityMenuEnd},
        {"w", "Watchdog timeout(Secs) (0) > "},
        {"\r\r", utilityMenuEnd},
        {"g", "ARE YOU SURE (Y/N)? (n) > "},
        {"\r", utilityMenuEnd},
    });
    expectNoFault();
    leaveUtilities();
}

TEST_F(DefaultRack, BerylUtilitiesAnswerRightFromTheFirstKey)
{
    openUtilities(3);
    walk({
        {"s", "Select /F-H, F(0), H(1): (0) > "},
        {"\r\r", "Current /F-H bit       : 0\n"},
        {"", utilityMenuEnd},
        // Both UARTs have their loopback wire: every pass comes back.
        {"l", "Choose option A-B (A) > "},
        {"\r", "  +++ Count=1"},
        {" ", utilityMenuEnd},
        {"l", "Choose option A-B (A) > "},
        {"b", "  +++ Count=1"},
        {" ", utilityMenuEnd},
        // Another node on the CAN bus sends frame 0x123 once a second.
        {"r", "Select CANx: (0) > "},
        {"\r", "[can0]  XXX Count=0, length=4, ID=[00000123]"},
        {" ", utilityMenuEnd},
        {"t", "Select CANx: (0) > "},
        {"\r", "[can0]  +++ Count=1"},
        {" ", utilityMenuEnd},
    });
    expectNoFault();
    leaveUtilities();
}
// Every option question can be left, as the menus can, with nothing done.
struct LeaveCase
{
    const char* name;
    int id;
    const char* action;  // the utility's key
    const char* leave;   // what is typed at the question
};

void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class OptionQuestion : public DefaultRack, public testing::WithParamInterface<LeaveCase>
{
};

TEST_P(OptionQuestion, IsLeftWithNothingDone)
{
    const auto& c = GetParam();
    openUtilities(c.id);
    answer(c.action, "Choose option A-");
    answer("", " > ");
    const size_t traced = rack_->trace().size();
    answer(c.leave, "\n\nNimbo BOARD[" + std::to_string(c.id) + "] - UTILITY MENU :\n");
    EXPECT_EQ(pty_->sinceMark().find("Invalid option."), std::string::npos);
    // The menu drawn again reads the board's identity; nothing else moves.
    const auto lines = rack_->trace();
    for (size_t i = traced; i < lines.size(); ++i)
    {
        EXPECT_TRUE(lines[i].starts_with("i2c-1 ") && lines[i].find(" write ") == std::string::npos) << lines[i];
    }
    leaveUtilities();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, OptionQuestion,
    testing::Values(LeaveCase{"UartByEscape", 3, "l", "\x1b"}, LeaveCase{"UartByExitKey", 3, "l", "x"},
                    LeaveCase{"DacByEscape", 0, "d", "\x1b"}, LeaveCase{"CalibrationByExitKey", 0, "f", "X"},
                    LeaveCase{"RunStopByEscape", 0, "r", "\x1b"}),
    [](const testing::TestParamInfo<LeaveCase>& param) { return param.param.name; });
}  // namespace
