// The utility menu on a pseudo-terminal: reaching it, choosing its board and
// answering "(C)-Configure SPI".
#pragma once

#include <string>
#include <vector>

#include "MenuSession.h"

namespace nimbotest
{
// The utility menu of board id with its entries, as it is drawn.
inline std::string utilityMenu(int id, const std::string& entries)
{
    return "\nNimbo BOARD[" + std::to_string(id) + "] - UTILITY MENU :\n" + entries + "\b\b...";
}

class UtilityMenus : public Menus
{
protected:
    // "(B)-Board ID" in the utility menu, then the menu with the board's entries.
    void selectBoard(int id, const std::string& entries)
    {
        answer("b", " Enter board ID 0..15 (");
        answer(std::to_string(id) + "\r", utilityMenu(id, entries));
    }

    // The same in the main menu.
    void selectBoardFromMain(int id)
    {
        answer("b", " Enter board ID 0..15 (");
        answer(std::to_string(id) + "\r", "Nimbo BOARD[" + std::to_string(id) + "] - MAIN MENU :\n");
    }

    // "(X)-Exit" to the main menu, and out of the program.
    void leaveUtilities()
    {
        answer("x", "MAIN MENU :\n");
        leave();
    }

    // "(C)-Configure SPI": the defaults the bus, CE0 and, on a board with
    // both chip selects, CE1 questions offer and what is typed at each ("" for
    // Enter); then the menu again.
    void configureSpi(const std::vector<std::string>& defaults, const std::vector<std::string>& typed)
    {
        static const char* const questions[] = {"Select SPI: (", "Select board CE0 channel: (",
                                                "Select board CE1 channel: ("};
        answer("c", std::string("\n\n") + questions[0] + defaults[0] + ") > ");
        for (size_t i = 0; i < typed.size() && !HasFatalFailure(); ++i)
        {
            answer(typed[i] + "\r", typed[i] + "\n" +
                                        (i + 1 < typed.size() ? questions[i + 1] + defaults[i + 1] + ") > "
                                                              : std::string("\nNimbo BOARD[")));
        }
        ASSERT_TRUE(pty_->waitFor("UTILITY MENU :\n"));
    }
};
}  // namespace nimbotest
