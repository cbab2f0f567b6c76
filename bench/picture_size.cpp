#include "picture_size.hpp"

#include <chrono>
#include <cstdio>

#include "board/board.hpp"
#include "probe/plot.hpp"

// pulsebank moves six pins 1.26 million times a simulated second: a picture of the whole run keeps
// only what its 640 pixels can show, so its memory and size are the same for 1 s and for 10 s.
int picture_size(const std::string &pulsebank) {
    using namespace f4sim;
    try {
        const ElfImage image = ElfImage::load_file(pulsebank);
        for (int seconds : {1, 10}) {
            Board board(image);
            PlotRecording recording({0, seconds * kPicosPerSecond});
            for (int index = 0; index < kPinCount; ++index)
                recording.set_initial(PinId::from_index(index), board.level(PinId::from_index(index)));
            board.trace().listeners.push_back([&recording](const PinChange &c) { recording.pin(c); });
            long long changes = 0;
            board.trace().listeners.push_back([&changes](const PinChange &) { ++changes; });
            const auto start = std::chrono::steady_clock::now();
            board.run_for(seconds * kPicosPerSecond);
            const std::string svg = plot_svg(recording, recording.moved(), recording.window(), "pulsebank");
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("picture   pulsebank --plot over %2d s: %9lld pin changes, %6zu bytes kept, SVG %6zu bytes "
                        "(%.2f s wall)\n",
                        seconds, changes, recording.held_bytes(), svg.size(), wall);
        }
    } catch (const ImageError &error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        return 2;
    }
    return 0;
}
