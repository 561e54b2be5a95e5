/*
 * Captures the screen into a 24-bit DIB section through GDI and writes it as a BMP file, and finds
 * the folder for test artifacts. Capture owns the screen and memory device contexts and the
 * bitmap. Take fills the header, copies the screen into the bitmap and hands out a pointer to the
 * bitmap's bits, which is valid only while the Capture lives, so SaveScreenShot writes the whole
 * file before its Capture ends.
 */
#include "support/win32/ScreenShot.h"

#include <array>
#include <fstream>
#include <system_error>

#include <windows.h>

namespace kvtest {
namespace {

// Screen and memory device contexts and the bitmap, released whatever happens.
class Capture {
public:
    Capture() : m_screen(GetDC(nullptr)), m_memory(CreateCompatibleDC(m_screen)) {}
    ~Capture() {
        if (m_bitmap != nullptr) {
            DeleteObject(m_bitmap);
        }
        DeleteDC(m_memory);
        ReleaseDC(nullptr, m_screen);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // The screen's pixels, bottom row first, rows padded to 4 bytes.
    bool Take(BITMAPINFOHEADER& header, const void*& pixels) {
        header = {};
        header.biSize = sizeof header;
        header.biWidth = GetSystemMetrics(SM_CXSCREEN);
        header.biHeight = GetSystemMetrics(SM_CYSCREEN);
        header.biPlanes = 1;
        header.biBitCount = 24;
        header.biCompression = BI_RGB;
        if (m_screen == nullptr || m_memory == nullptr || header.biWidth <= 0 || header.biHeight <= 0) {
            return false;
        }
        BITMAPINFO info{};
        info.bmiHeader = header;
        void* bits = nullptr;
        m_bitmap = CreateDIBSection(m_screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (m_bitmap == nullptr || SelectObject(m_memory, m_bitmap) == nullptr ||
            !BitBlt(m_memory, 0, 0, header.biWidth, header.biHeight, m_screen, 0, 0, SRCCOPY)) {
            return false;
        }
        // GdiFlush makes sure the copy has finished before the bits are read directly.
        GdiFlush();
        // Rows are rounded up to 4 bytes: a width of 1366 gives 4098 bytes, rounded to 4100, times
        // a height of 768 is 3148800.
        header.biSizeImage = static_cast<DWORD>(((header.biWidth * 3 + 3) & ~3) * header.biHeight);
        pixels = bits;
        return true;
    }

private:
    const HDC m_screen;
    const HDC m_memory;
    HBITMAP m_bitmap = nullptr;
};

}  // namespace

bool SaveScreenShot(const std::filesystem::path& file) {
    Capture capture;
    BITMAPINFOHEADER header{};
    const void* pixels = nullptr;
    if (!capture.Take(header, pixels)) {
        return false;
    }
    BITMAPFILEHEADER fileHeader{};
    fileHeader.bfType = 0x4D42;  // "BM"
    // The pixels follow the 14-byte file header and the 40-byte info header, at offset 54.
    fileHeader.bfOffBits = sizeof fileHeader + sizeof header;
    fileHeader.bfSize = fileHeader.bfOffBits + header.biSizeImage;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&fileHeader), sizeof fileHeader);
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    out.write(static_cast<const char*>(pixels), static_cast<std::streamsize>(header.biSizeImage));
    // flush returns the stream, which tests false if any write or the opening failed.
    return static_cast<bool>(out.flush());
}

std::filesystem::path ArtifactsFolder() {
    std::array<char, MAX_PATH> program{};
    const DWORD length = GetModuleFileNameA(nullptr, program.data(), static_cast<DWORD>(program.size()));
    const std::filesystem::path folder =
        std::filesystem::path(std::string(program.data(), length)).parent_path().parent_path() / "test-artifacts";
    std::error_code ignored;
    // Failure is ignored; the path is returned even when the folder could not be made.
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

}  // namespace kvtest
