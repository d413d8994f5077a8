// The BERYL's utility actions on a pseudo-terminal, against a BERYL of the
// rack: the RS-485 duplex setting and its save.
#include <string>

#include "MenuSession.h"
#include "UtilitySession.h"

using nimbotest::board;
using nimbotest::rackWith;
using nimbotest::utilityMenu;

namespace
{
const std::string menu = utilityMenu(3, "(?)-Menu help, (B)-Board ID, (S)- Board settings, (X)-Exit, ");

class BerylUtilities : public nimbotest::UtilityMenus
{
protected:
    void open(const std::string& faults = "")
    {
        start(rackWith(board(3, "BERYL"), faults));
        selectBoardFromMain(3);
        answer("u", menu);
    }

    // The settings action: what is typed at the duplex and save questions,
    // the setting each question must show and the one shown at the end.
    void settings(int shown, const std::string& duplex, const std::string& save, int result)
    {
        answer("s", "\n\n\nSelect /F-H, F(0), H(1): (" + std::to_string(shown) + ") > ");
        answer(duplex + "\r", duplex + "\nSave to EEPROM Y/N     : (n) > ");
        answer(save + "\r", save + "\n\nCurrent /F-H bit       : " + std::to_string(result) + "\n\n" + menu);
    }
};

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
    answer("x", "MAIN MENU :\n");
    leave();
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
    answer("s", "\n\n\n\n *ERROR* Failed to get FH state\n" + menu);
    answer("s", "Select /F-H, F(0), H(1): (0) > ");
    answer("1\r", "1\n\n *ERROR* Failed to set FH state\n" + menu);
    answer("s", "Select /F-H, F(0), H(1): (0) > ");
    answer("\r", "Save to EEPROM Y/N     : (n) > ");
    answer("y\r", "y\n\n *ERROR* Failed to save settings to EEprom\n" + menu);
    answer("s", "Select /F-H, F(0), H(1): (0) > ");
    answer("\r", "Save to EEPROM Y/N     : (n) > ");
    answer("\r", "\n\n *ERROR* Failed to get FH state\n" + menu);
    answer("x", "MAIN MENU :\n");
    leave();
}
}  // namespace
