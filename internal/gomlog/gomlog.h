// A small rotating log of the gom flow's events (terminal size changes,
// deaths and restarts of the Node emulator, overflows, replays), written
// only while the terminal add-on is switched on. It never reports errors:
// a line that cannot be written is dropped.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace juv::gomlog {

constexpr long kXoay = 2097152;  // rotation size, 2 MiB

// The switch, set once at start-up; unset or false writes nothing.
void DatBat(std::function<bool()> bat);
// The file; by default "rodivaz-co.log" in the "logs" folder of the
// configuration directory. An empty path makes every open fail.
void DatDuong(std::string path);

// Appends "YYYY-MM-DDTHH:MM:SS <msg>\n".
void Dong(std::string_view msg);
// A size change of a session: "conv=%s nguon=%s %dx%d→%dx%d %s".
void Co(std::string_view conv, std::string_view nguon, int cuCols, int cuRows, int moiCols, int moiRows,
        std::string_view chiTiet);

}  // namespace juv::gomlog
