/*
 * Switches four LEDs through memory-mapped registers and kicks the hardware watchdog.
 * set_led_cached drops repeated states and passes changes to set_led, which maps the registers on
 * first use and writes under led_mutex. The fifth cache slot holds the activity state and reaches
 * no register. The watchdog has a lock of its own, so a kick does not wait for an LED write.
 */
#include "core/status_leds.h"

#include "platform/device/memmap.h"
#include "platform/device/watchdog.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace {

struct led_register {
    uint32_t phys_addr;
    uint32_t on_value;
    uint32_t off_value;
};

const led_register led_registers[4] = {
    {0x12290008, 0, 2},
    {0x12290004, 0, 1},
    {0x12240008, 0, 2},
    {0x12240004, 0, 1},
};

std::mutex led_mutex;
volatile uint32_t* mapped[4] = {nullptr, nullptr, nullptr, nullptr};
bool mapping_tried = false;
std::atomic<int> led_cache[5];

std::mutex watchdog_mutex;
bool watchdog_opened = false;
int watchdog_fd = 0;

void map_registers()
{
    if (mapping_tried)
        return;
    // Set before the attempts: a register that fails to map is not tried again, and its message is
    // printed once.
    mapping_tried = true;
    for (int i = 0; i < 4; ++i) {
        mapped[i] = static_cast<volatile uint32_t*>(memmap(led_registers[i].phys_addr, 4));
        if (!mapped[i])
            printf("memmap LED register %#x failed\n", led_registers[i].phys_addr);
    }
}

} // namespace

void set_led(int led, int on)
{
    if (led < 0 || led > 3)
        return;
    std::lock_guard<std::mutex> lock(led_mutex);
    map_registers();
    // A register that could not be mapped leaves its LED untouched.
    if (mapped[led])
        *mapped[led] = on ? led_registers[led].on_value : led_registers[led].off_value;
}

void set_led_cached(int led, int state)
{
    if (led < 0 || led > 3)
        return;
    // The exchange compares and stores in one step, so of two threads bringing the same new state
    // only one writes the register.
    if (led_cache[led].exchange(state) != state)
        set_led(led, state);
}

int led_state(int led)
{
    return (led >= 0 && led < 5) ? led_cache[led].load() : 0;
}

void set_activity_led_state(int state) { led_cache[4].store(state); }
int activity_led_state() { return led_cache[4].load(); }

int kick_watchdog()
{
    std::lock_guard<std::mutex> lock(watchdog_mutex);
    if (!watchdog_opened) {
        // Set whatever the outcome: after a failed open, later calls return 0 without trying
        // again.
        watchdog_opened = true;
        int fd = watchdog_device_open();
        if (fd <= 0) {
            puts("open watchdog failed.");
            watchdog_fd = 0;
        } else {
            watchdog_fd = fd;
            watchdog_device_kick(watchdog_fd);
        }
    }
    if (watchdog_fd == 0)
        return 0;
    return watchdog_device_kick(watchdog_fd);
}

int record_button_pressed() { return 0; }
int set_record_led(int state) { return state; }
int muxer_idle_hook(int stream) { return stream; }
int set_modem_led(int link_state) { return link_state; }
int set_net_led(int state) { return state; }
int wired_link_hook(int value) { return value; }
int clock_check_hook(int value) { return value; }
