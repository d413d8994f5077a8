// The BERYL's utility actions on a pseudo-terminal, against a BERYL of the
// rack: the CAN receive and transmit tests on the board's CAN bus, the
// RS-485 duplex setting and its save, the UART loopback test with and
// without its wire, and every failure's message.
#include <cstdio>
#include <string>
#include <vector>

#include "MenuSession.h"
#include "UtilitySession.h"

using nimbotest::board;
using nimbotest::rackWith;
using nimbotest::utilityMenu;

namespace
{
const std::string berylMenu = utilityMenu(3, "(?)-Menu help, (B)-Board ID, (L)- UART loopback, (R)- CAN RX, "
                                         "(S)- Board settings, (T)- CAN TX, \n(X)-Exit, ");
const std::string chooseUart = "Choose UART:\n\tA.\tUART A\n\tB.\tUART B\nChoose option A-B (";

class BerylUtilities : public nimbotest::UtilityMenus
{
protected:
    // The utility menu of a BERYL at board id 3 with the keys given, and
    // another with the keys given it at board id 4.
    void open(const std::string& faults = "", const std::string& keys = "", const std::string& second = "")
    {
        start(rackWith(board(3, "BERYL", keys) + (second.empty() ? std::string() : ',' + board(4, "BERYL", second)), faults));
        selectBoardFromMain(3);
        answer("u", berylMenu);
    }

    // A CAN test started on an interface: the key, the default offered and the answer.
    void canTest(const std::string& key, const std::string& shown, const std::string& interface)
    {
        answer(key, "\n\nSelect CANx: (" + shown + ") > ");
        answer(interface + "\r", interface + "\n");
    }

    // The loopback test: the UART it must offer, the key that picks one and
    // what must follow.
    void uartTest(const std::string& shown, const std::string& key, const std::string& result)
    {
        answer("l", "\n\n" + chooseUart + shown + ") > ");
        answer(key, "\n\n" + result);
    }

    // The settings action: what is typed at the duplex and save questions,
    // the setting each question must show and the one shown at the end.
    void settings(int shown, const std::string& duplex, const std::string& save, int result)
    {
        answer("s", "\n\n\nSelect /F-H, F(0), H(1): (" + std::to_string(shown) + ") > ");
        answer(duplex + "\r", duplex + "\nSave to EEPROM Y/N     : (n) > ");
        answer(save + "\r", save + "\n\nCurrent /F-H bit       : " + std::to_string(result) + "\n\n" + berylMenu);
    }
};

TEST_F(BerylUtilities, CanReceiveShowsTheFramesOfTheBus)
{
    // Another node sends an extended frame every 200 ms on the first BERYL's
    // bus (can0 and can1); the second BERYL's bus (can2, can3) is silent.
    open("", R"(, "canFrames": [ { "id": 19088743, "extended": true, "data": [170, 85], "atMs": 300, "everyMs": 200 } ])",
         R"(, "canFrames": [])");
    const auto before = held();
    canTest("r", "0", "");
    answer("", "\nWaiting...\n[can0]  XXX Count=0, length=2, ID=[01234567]\r");
    answer("", "[can0]  +++ Count=1, length=2, ID=[01234567]\r[can0]  XXX Count=2, length=2, ID=[01234567]\r");
    const size_t reads = traced("can0 read").size();
    answer(" ", "\n" + berylMenu);  // the key ends the loop, within a read and a look at the keyboard
    EXPECT_LE(traced("can0 read").size(), reads + 1);
    EXPECT_EQ(held(), before);
    // Silent: nothing but the wait, until a key.
    canTest("r", "0", "2");
    answer("", "\nWaiting...\n");
    answer(" ", "\n" + berylMenu);
    EXPECT_FALSE(traced("can2 read ! EAGAIN").empty());
    EXPECT_TRUE(traced("can2 read 0x").empty());
    EXPECT_EQ(pty_->screen().find("[can2]"), std::string::npos);
    canTest("r", "2", "");
    answer(" ", "\n" + berylMenu);
    EXPECT_EQ(held(), before);
    leaveUtilities();
}

TEST_F(BerylUtilities, CanTransmitCountsFramesOntoTheBus)
{
    open();
    const auto before = held();
    canTest("t", "0", "1");
    answer("", "[can1]  XXX Count=0\r[can1]  +++ Count=1\r");
    answer("", "[can1]  +++ Count=7\r[can1]  XXX Count=8\r");
    const size_t sent = traced("can1 write").size();
    answer(" ", "\n" + berylMenu);
    EXPECT_LE(traced("can1 write").size(), sent + 1);
    EXPECT_EQ(held(), before);
    // Extended identifiers from interface x 65536, n bytes 1, 2, 4, ... in frame n.
    const std::vector<std::string> first = {
        "can1 write 0x80010000 []",
        "can1 write 0x80010001 [01]",
        "can1 write 0x80010002 [01 02]",
        "can1 write 0x80010003 [01 02 04]",
        "can1 write 0x80010004 [01 02 04 08]",
        "can1 write 0x80010005 [01 02 04 08 10]",
        "can1 write 0x80010006 [01 02 04 08 10 20]",
        "can1 write 0x80010007 [01 02 04 08 10 20 40]",
        "can1 write 0x80010008 [01 02 04 08 10 20 40 80]",
    };
    const auto writes = traced("can1 write");
    ASSERT_GE(writes.size(), first.size());
    EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + 9), first);
    // Over the bus the other controller takes them.
    EXPECT_EQ(traced("can0 recv 0x80010008 [01 02 04 08 10 20 40 80]").size(), 1u);
    // The interfaces are remembered apart.
    canTest("t", "1", "0");
    answer(" ", "\n" + berylMenu);
    EXPECT_FALSE(traced("can0 write 0x80000000 []").empty());
    canTest("r", "0", "");
    answer(" ", "\n" + berylMenu);
    leaveUtilities();
}

TEST_F(BerylUtilities, CanInterfacesMissingOrDown)
{
    open("", R"(, "can": ["down", "missing"])");
    const auto before = held();
    canTest("r", "0", "1");
    answer("", "\n *ERROR* Failed to open CANbus channel\n" + berylMenu);
    canTest("t", "0", "1");
    answer("", "\n *ERROR* Failed to open CANbus channel\n" + berylMenu);
    // Down: the open succeeds and the first wait or send fails.
    canTest("r", "1", "0");
    answer("", "\nWaiting...\n\nError reading message = 100\n\n" + berylMenu);
    canTest("t", "1", "0");
    answer("", "\nError writing message = 100\n\n" + berylMenu);
    EXPECT_EQ(held(), before);
    leaveUtilities();
}

TEST_F(BerylUtilities, UartLoopback)
{
    open("", R"(, "loopback": ["A"])");
    const auto before = held();
    uartTest("A", "a", "  XXX Count=0\r  +++ Count=1\r  XXX Count=2\r");
    const size_t passes = traced("ttySC0 write").size();
    answer(" ", "\n" + berylMenu);
    EXPECT_LE(traced("ttySC0 write").size(), passes + 1);
    EXPECT_EQ(held(), before);
    // Read at once, in neither port's RS-485 mode.
    EXPECT_EQ(traced("ttySC0 termios"), std::vector<std::string>{"ttySC0 termios 9600 8N1 min 0 time 0"});
    std::string bytes;
    for (int b = 0; b < 256; ++b)
    {
        char hex[4];
        std::snprintf(hex, sizeof(hex), b == 0 ? "%02X" : " %02X", b);
        bytes += hex;
    }
    EXPECT_EQ(traced("ttySC0 write").front(), "ttySC0 write [" + bytes + "]");
    // Without its wire nothing comes back: the test ends after a second of empty polls.
    uartTest("A", "b", "\nError reading buffer = 0\n\n" + berylMenu);
    EXPECT_EQ(traced("ttySC1 termios"), std::vector<std::string>{"ttySC1 termios 9600 8N1 min 0 time 0"});
    EXPECT_TRUE(traced("ttySC1 rs485").empty());
    EXPECT_TRUE(traced("ttySC0 rs485").empty());
    uartTest("B", "\r", "\nError reading buffer = 0\n\n" + berylMenu);
    EXPECT_EQ(held(), before);
    leaveUtilities();
}

// Bytes waiting that cannot be read end the test instead of keeping it
// waiting for ever: a failing read with its error, reads that give nothing
// as polls that found nothing.
TEST_F(BerylUtilities, UartLoopbackEndsWhenTheWaitingBytesCannotBeRead)
{
    open(R"({ "device": "ttySC0", "op": "read", "error": "EIO", "times": 1 },
            { "device": "ttySC0", "op": "read", "error": "short", "skip": 1 },
            { "device": "ttySC1", "op": "write", "error": "EIO" },
            { "device": "ttySC1", "op": "open", "error": "EACCES", "skip": 1 })",
         R"(, "loopback": ["A", "B"])");
    const auto before = held();
    uartTest("A", "a", "\nError reading buffer = -5\n\n" + berylMenu);
    uartTest("A", "a", "\nError reading buffer = 0\n\n" + berylMenu);
    EXPECT_EQ(traced("ttySC0 read #1 []").size(), 1000u);
    uartTest("A", "b", "\nError writing buffer = -5\n\n" + berylMenu);
    uartTest("B", "b", "\n *ERROR* Failed to open UART channel\n" + berylMenu);
    EXPECT_EQ(held(), before);
    leaveUtilities();
}

TEST_F(BerylUtilities, DuplexSettingAndItsSave)
{
    open();
    const auto before = held();
    settings(0, "5", "Y", 1);  // any number but 0 is half duplex
    EXPECT_EQ(writes(3, 32), std::vector<std::string>{"01"});
    EXPECT_EQ(writes(3, 33), std::vector<std::string>{""});
    settings(1, "", "n", 1);  // nothing entered, nothing written; n saves nothing
    settings(1, "0", "", 0);
    EXPECT_EQ(writes(3, 32), (std::vector<std::string>{"01", "00"}));
    EXPECT_EQ(writes(3, 33).size(), 1u);
    EXPECT_EQ(held(), before);
    leaveUtilities();
    // The board keeps the saved setting through a power cycle, and runs with the last one.
    const std::string rackText = rack_->rackText();
    EXPECT_NE(rackText.find(R"("stored": { "halfDuplex": 1 },)"), std::string::npos) << rackText;
    EXPECT_NE(rackText.find(R"("running": { "halfDuplex": 0 })"), std::string::npos) << rackText;
}

TEST_F(BerylUtilities, EachFailureEndsTheActionWithItsMessage)
{
    open(R"({ "bus": 1, "address": 19, "op": "read", "register": 32, "error": "EIO", "times": 1 },
            { "bus": 1, "address": 19, "op": "write", "register": 32, "error": "EREMOTEIO", "times": 1 },
            { "bus": 1, "address": 19, "op": "write", "register": 33, "error": "EREMOTEIO", "times": 1 },
            { "bus": 1, "address": 19, "op": "read", "register": 32, "error": "EIO", "skip": 4, "times": 1 })");
    answer("s", "\n\n\n\n *ERROR* Failed to get FH state\n" + berylMenu);
    answer("s", "Select /F-H, F(0), H(1): (0) > ");
    answer("1\r", "1\n\n *ERROR* Failed to set FH state\n" + berylMenu);
    answer("s", "Select /F-H, F(0), H(1): (0) > ");
    answer("\r", "Save to EEPROM Y/N     : (n) > ");
    answer("y\r", "y\n\n *ERROR* Failed to save settings to EEprom\n" + berylMenu);
    answer("s", "Select /F-H, F(0), H(1): (0) > ");
    answer("\r", "Save to EEPROM Y/N     : (n) > ");
    answer("\r", "\n\n *ERROR* Failed to get FH state\n" + berylMenu);
    leaveUtilities();
}
}  // namespace
