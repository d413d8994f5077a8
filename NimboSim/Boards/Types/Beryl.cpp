#include "Boards/Types/Beryl.h"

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
};
}  // namespace

std::unique_ptr<BoardParts> makeBerylParts(Board& board) { return std::make_unique<BerylParts>(board); }

}  // namespace nimbosim
