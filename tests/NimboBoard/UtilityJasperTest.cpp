// The JASPER's utility actions on a pseudo-terminal, against a JASPER of the
// rack: its readings made from the rack's inputs, every register write on
// the bus, the values each prompt offers again, the pin settings, the
// calibrations on the board's store, and each failure's message.
#include <string>
#include <vector>

#include "MenuSession.h"
#include "UtilitySession.h"

using nimbotest::board;
using nimbotest::rackWith;
using nimbotest::utilityMenu;

namespace
{
const std::string jasperMenu = utilityMenu(
    2, "(?)-Menu help, (B)-Board ID, (2)-V2 Control, (C)-CPU Fan ON/OFF, (D)-Set on/off delay, \n"
       "(E)-Calibrations, (F)-Set Calibration, (G)-Default Calibrations, (P)-Reset Watchdog, \n"
       "(R)-Display readings, (S)-Edit GPIO settings, (W)-Watchdog timeouts, (X)-Exit, ");

// A JASPER with its slave at board id 2 (I2C address 0x12), with the keys given.
std::string jasper(const std::string& keys, const std::string& faults = "")
{
    return rackWith(board(2, "JASPER", R"(, "slave": {})" + keys), faults);
}

class JasperUtilities : public nimbotest::UtilityMenus
{
protected:
    // The utility menu of the JASPER.
    void open(const std::string& rackJson)
    {
        start(rackJson);
        selectBoardFromMain(2);
        answer("u", jasperMenu);
    }

    // One prompt after another: what is typed at each and the text that must
    // follow it.
    void answers(const std::vector<std::pair<std::string, std::string>>& steps)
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

    size_t readingsRead() const { return traced("i2c-1 0x12 read 32 ").size(); }
};

TEST_F(JasperUtilities, ReadingsShowTheBoardsInputsUntilAKey)
{
    open(jasper(R"(, "stored": { "powerCycles": 7, "powerCyclesWdog": 2, "powerCyclesOverTemp": 1 },
                   "inputs": { "v1": 24.5, "v2": 3.3, "vp": 11.9, "v5": 5.05, "i5": 1.25, "temperature": 42.0,
                               "supplyStatus": 5 })"));
    const auto before = held();
    const std::string line = "\r Psu Levels V1+: 24.5, V2+: 3.3,  V+: 11.9, +5V: 5.05, +5I: 1.252, Temp: 42.1, "
                             "Status: 0x05, PC:     7 PCW:   2 PCOT:   1\r";
    answer("r", "\n\n" + line);
    ASSERT_TRUE(pty_->waitFor(line));  // rewritten in place, round after round
    // A key ends the loop in the wait it comes in, or after at most the one
    // reading under way; it is not taken as a menu key (x would leave).
    const size_t reads = readingsRead();
    answer("x", "\n" + jasperMenu);
    EXPECT_LE(readingsRead(), reads + 1);
    EXPECT_GE(reads, 2u);
    EXPECT_EQ(heldOnce(before), before);
    leaveUtilities();
}

TEST_F(JasperUtilities, ReadingsEndAtTheFirstFailure)
{
    open(jasper("", R"({ "bus": 1, "address": 18, "op": "read", "register": 24, "error": "EIO", "times": 1 },
                      { "bus": 1, "address": 18, "op": "read", "register": 32, "error": "EIO", "skip": 2, "times": 1 })"));
    answer("r", "\n\n *ERROR* Failed to read the calibrations\n\n" + jasperMenu);
    EXPECT_EQ(readingsRead(), 0u);
    answer("r", " Psu Levels ");
    answer("", " *ERROR* Failed to read the PSU voltages\n\n" + jasperMenu);
    EXPECT_EQ(readingsRead(), 3u);
    leaveUtilities();
}

TEST_F(JasperUtilities, RegisterWritesAndTheValuesOfferedAgain)
{
    open(jasper(""));
    const auto before = held();
    // Fan: any number but 0 is on; Enter sends nothing.
    answers({{"c", "\n\nFan on(1) or off(0) (0) > "}, {"5\r", "5\n" + jasperMenu}});
    answers({{"c", "Fan on(1) or off(0) (1) > "}, {"\r", "\n" + jasperMenu}});
    answers({{"c", "Fan on(1) or off(0) (1) > "}, {"0\r", "0\n" + jasperMenu}});
    EXPECT_EQ(writes(2, 33), (std::vector<std::string>{"01", "00"}));
    // Delays: sent whether or not they changed.
    answers({{"d", "\n\nOn  Delay (0) > "}, {"30\r", "30\nOff Delay (0) > "}, {"600\r", "600\n" + jasperMenu}});
    answers({{"d", "On  Delay (30) > "}, {"\r", "\nOff Delay (600) > "}, {"\r", "\n" + jasperMenu}});
    EXPECT_EQ(writes(2, 34), (std::vector<std::string>{"1E 00 00 00 58 02 00 00", "1E 00 00 00 58 02 00 00"}));
    // V2: the remembered flags go out even when nothing is entered.
    answers({{"2", "\n\nV2 on(1) or off(0) (0) > "}, {"\r", "\nV1>V2 on(1) or off(0) (0) > "}, {"\r", "\n" + jasperMenu}});
    answers({{"2", "V2 on(1) or off(0) (0) > "}, {"7\r", "7\nV1>V2 on(1) or off(0) (0) > "}, {"1\r", "1\n" + jasperMenu}});
    answers({{"2", "V2 on(1) or off(0) (1) > "}, {"0\r", "0\nV1>V2 on(1) or off(0) (1) > "}, {"\r", "\n" + jasperMenu}});
    EXPECT_EQ(writes(2, 35), (std::vector<std::string>{"00", "03", "02"}));
    // Watchdog: the timeout and the signal time; a reset.
    answers({{"w", "\n\nWatchdog timeout(Secs) (0) > "},
             {"200\r", "200\nSignal time(Secs)      (0) > "},
             {"3\r", "3\n" + jasperMenu}});
    answers({{"w", "Watchdog timeout(Secs) (200) > "}, {"\r", "\nSignal time(Secs)      (3) > "}, {"\r", "\n" + jasperMenu}});
    EXPECT_EQ(writes(2, 36), (std::vector<std::string>{"C8 03", "C8 03"}));
    answer("p", "\n\nReset Watchdog...\n\n" + jasperMenu);
    EXPECT_EQ(writes(2, 37), std::vector<std::string>{""});
    EXPECT_EQ(heldOnce(before), before);
    leaveUtilities();
}

TEST_F(JasperUtilities, EachRefusedWriteEndsItsActionWithItsMessage)
{
    std::string faults;
    for (int reg = 33; reg <= 37; ++reg)
    {
        faults += std::string(reg > 33 ? "," : "") + R"({ "bus": 1, "address": 18, "op": "write", "register": )" +
                  std::to_string(reg) + R"(, "error": "EREMOTEIO" })";
    }
    open(jasper("", faults));
    // The fan's failure is the one without a message.
    answers({{"c", "Fan on(1) or off(0) (0) > "}, {"1\r", "1\n" + jasperMenu}});
    answers({{"d", "On  Delay (0) > "},
             {"\r", "Off Delay (0) > "},
             {"\r", "\n\n *ERROR* Failed to set board PSU on/off values: Remote I/O error\n" + jasperMenu}});
    answers({{"2", "V2 on(1) or off(0) (0) > "},
             {"\r", "V1>V2 on(1) or off(0) (0) > "},
             {"\r", "\n\n *ERROR* Failed to set board PSU V2 control: Remote I/O error\n" + jasperMenu}});
    answers({{"w", "Watchdog timeout(Secs) (0) > "},
             {"\r", "Signal time(Secs)      (0) > "},
             {"\r", "\n\n *ERROR* Failed to set board PSU watchdog timeout: Remote I/O error\n" + jasperMenu}});
    answer("p", "Reset Watchdog...\n\n\n *ERROR* Failed to set board PSU watchdog reset: Remote I/O error\n" + jasperMenu);
    leaveUtilities();
}

TEST_F(JasperUtilities, GpioSettings)
{
    // V1 loss GPIO17 high, power signal GPIO5 low, watchdog reset GPIO6 high,
    // watchdog signal GPIO12 low, fan GPIO26 low, power off GPIO22 with bit 7.
    open(jasper(R"(, "running": { "gpio": [145, 5, 134, 12, 26, 150] })"));
    answers({
        {"s", "\n\nSelect V1 Power loss GPIO: (17) > "},
        {"40\r", "40\nSelect V1 Power loss POL : (H) > "},  // 40 is past the last GPIO
        {"\r", "\nSelect power on/off signal GPIO: (5) > "},
        {"\r", "\nSelect power on/off signal POL : (L) > "},
        {"h\r", "h\nSelect watchdog reset GPIO: (6) > "},
        {"\r", "\nSelect watchdog reset POL : (H) > "},
        {"x\r", "x\nSelect watchdog signal GPIO: (12) > "},  // anything but h is low
        {"13\r", "13\nSelect watchdog signal POL : (L) > "},
        {"L\r", "L\nSelect CPU fan GPIO: (26) > "},
        {"\r", "\nSelect CPU fan POL : (L) > "},
        {"\r", "\nSelect power off signal GPIO: (22) > "},
        {"\r", "\n\nSave to EEPROM Y/N: (n) > "},
        {"y\r", "y\n\nCurrent GPIO for V1          : 27, Pol=H\n"
                "Current GPIO for Power Signal: 5, Pol=H\n"
                "Current GPIO for Watchdog    : 6, Pol=L\n"
                "Current GPIO for Wdog signal : 13, Pol=L\n"
                "Current GPIO for CPU fan     : 26, Pol=L\n"
                "Current GPIO for Power Off   : 22\n\n" +
                    jasperMenu},
    });
    // The power-off pin kept its bit 7 when no number was entered.
    EXPECT_EQ(writes(2, 38), std::vector<std::string>{"9B 85 06 0D 1A 96"});
    EXPECT_EQ(writes(2, 39), std::vector<std::string>{""});
    // A number entered for it is the whole byte; no save without a yes.
    answers({
        {"s", "Select V1 Power loss GPIO: (27) > "},
        {"\r", "Select V1 Power loss POL : (H) > "},
        {"\r", "Select power on/off signal GPIO: (5) > "},
        {"\r", "Select power on/off signal POL : (H) > "},
        {"\r", "Select watchdog reset GPIO: (6) > "},
        {"\r", "Select watchdog reset POL : (L) > "},
        {"\r", "Select watchdog signal GPIO: (13) > "},
        {"\r", "Select watchdog signal POL : (L) > "},
        {"\r", "Select CPU fan GPIO: (26) > "},
        {"\r", "Select CPU fan POL : (L) > "},
        {"\r", "Select power off signal GPIO: (22) > "},
        {"3\r", "Save to EEPROM Y/N: (n) > "},
        {"\r", "\n\nCurrent GPIO for V1          : 27, Pol=H\n"},
    });
    ASSERT_TRUE(pty_->waitFor("Current GPIO for Power Off   : 3\n\n" + jasperMenu));
    EXPECT_EQ(writes(2, 38), (std::vector<std::string>{"9B 85 06 0D 1A 96", "9B 85 06 0D 1A 03"}));
    EXPECT_EQ(writes(2, 39).size(), 1u);
    leaveUtilities();
}

std::string listing(const std::string& first, const std::string& fifth = "     -112.5000000000, Span=        0.0049999999, (-)")
{
    return "Calibrations.\n"
           "Measurement[0],  " + first + "\n"
           "Measurement[1],  Zero=        0.0000000000, Span=        0.0579999983, (-)\n"
           "Measurement[2],  Zero=        0.0000000000, Span=        0.0579999983, (-)\n"
           "Measurement[3],  Zero=        0.0000000000, Span=        0.0055627907, (-)\n"
           "Measurement[4],  Zero=" + fifth + "\n"
           "Measurement[5],  Zero=        0.0000000000, Span=        1.0000000000, (-)\n\n";
}

TEST_F(JasperUtilities, Calibrations)
{
    open(jasper(R"(, "stored": { "calibrationSetBits": 1,
                                 "calibrations": [ { "zero": 1.5, "span": 0.06 }, {}, {}, {}, {}, {} ] })"));
    const std::string factoryFirst = "Zero=        0.0000000000, Span=        0.0579999983, (-)";
    answer("e", "\n\n" + listing("Zero=        1.5000000000, Span=        0.0599999987, (S)") + jasperMenu);
    // A number past the last keeps the one remembered; Enter keeps a value.
    answers({{"f", "\n\n\nCal to edit : (0) > "},
             {"9\r", "9\nZero value: (1.500) > "},
             {"\r", "\nSpan value: (0.060) > "},
             {"0.07\r", "0.07\n\n" + listing("Zero=        1.5000000000, Span=        0.0700000003, (S)") + jasperMenu}});
    answers({{"f", "Cal to edit : (0) > "},
             {"4\r", "4\nZero value: (-112.500) > "},
             {"-100\r", "-100\nSpan value: (0.005) > "},
             {"\r", "\n\n" +
                        listing("Zero=        1.5000000000, Span=        0.0700000003, (S)",
                                "     -100.0000000000, Span=        0.0049999999, (S)") +
                        jasperMenu}});
    answers({{"f", "Cal to edit : (4) > "}, {"\r", "Zero value: (-100.000) > "}, {"\r", "Span value: (0.005) > "}});
    answer("\r", jasperMenu);
    const size_t written = writes(2, 24).size();
    EXPECT_EQ(written, 3u);
    // Defaults only after a yes.
    answers({{"g", "\n\nARE YOU SURE (Y/N)? (n) > "}, {"\r", "\n" + jasperMenu}});
    answers({{"g", "ARE YOU SURE (Y/N)? (n) > "}, {"N\r", "N\n" + jasperMenu}});
    EXPECT_EQ(writes(2, 24).size(), written);
    answers({{"g", "ARE YOU SURE (Y/N)? (n) > "},
             {"Y\r", "Y\n\nDefaulting JASPER Calibrations...\n\n" + listing(factoryFirst) + jasperMenu}});
    EXPECT_EQ(writes(2, 24).size(), written + 6);
    answer("e", "\n\n" + listing(factoryFirst) + jasperMenu);
    leaveUtilities();
}
}  // namespace
