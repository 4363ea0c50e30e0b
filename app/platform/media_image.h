// The imaging control: loads a 24-bit BMP file image from memory, resizes it
// with or without interpolation and saves it again as a BMP file image.
#pragma once
#include <cstdint>
#include <vector>

class QWidget;

class CLead {
public:
    CLead() = default;
    ~CLead();
    CLead(const CLead&) = delete;
    CLead& operator=(const CLead&) = delete;

    // Creates the control as a hidden child of the parent; false when it can't be.
    bool Create(QWidget* parent);
    void Destroy();
    bool IsCreated() const { return created_; }

    // Each call answers 0 on success, as the control's methods do.
    int16_t BeginLoad(int16_t bits, int16_t order, int16_t flags);
    // bytes holds a BMP file image ("BM", file header, 40-byte info header,
    // 24-bit BI_RGB rows padded to 4 bytes, bottom-up or top-down).
    int16_t LoadArray(const uint8_t* bytes, int32_t size);
    int16_t EndLoad();
    int16_t Size(float width, float height, int16_t interpolate);
    // Saves the picture as a BMP file image in the rows' order it was loaded in.
    int16_t SaveArray(std::vector<uint8_t>& out, int16_t format, int16_t bits, int16_t quality);

private:
    bool created_ = false;
    bool loading_ = false;
    int width_ = 0;
    int height_ = 0;       // rows of pixels_
    bool bottomUp_ = true;
    std::vector<uint8_t> pixels_;  // rows top first, 3 * width_ bytes each
};
