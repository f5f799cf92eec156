/* A blinking LED: SysTick counts milliseconds, main toggles a GPIO pin. */
#include <stdint.h>

#include "bootcheck.h"
#include "semihost.h"

#define SYST_CSR (*(volatile uint32_t*)0xE000E010u)
#define SYST_RVR (*(volatile uint32_t*)0xE000E014u)
#define SYST_CVR (*(volatile uint32_t*)0xE000E018u)
#define GPIO_OUT (*(volatile uint32_t*)0x40010000u)
#define GPIO_DIR (*(volatile uint32_t*)0x40010004u)

#define LED_PIN 5u
#define CORE_CLOCK_HZ 48000000u

const char fw_version[] = "fwpost example blinky 1.0";

/* Blink periods in milliseconds, cycled through. */
const uint16_t fw_blink_periods[4] = {100, 250, 500, 1000};

/* Initialised data: lives in RAM, loaded from flash at reset. */
uint32_t g_blink_index = 1;

volatile uint32_t g_ticks;

/* Checksum of the version text, taken at start-up. */
uint8_t g_version_sum;

/* Also called by other applications through the code-share file, so it is
   kept out of line. */
__attribute__((noinline)) uint8_t fw_checksum8(const uint8_t* p, uint32_t n) {
    uint8_t sum = 0;
    while (n--) {
        sum = (uint8_t)(sum + *p++);
    }
    return sum;
}

void SysTick_Handler(void) {
    g_ticks++;
}

static void delay_ms(uint32_t ms) {
    uint32_t start = g_ticks;
    while (g_ticks - start < ms) {
    }
}

int main(void) {
    /* Like a loader, refuse to run an image that does not match what fwpost stored. */
    int image_ok = boot_check();
#ifdef FW_SEMIHOSTING
    sh_exit(image_ok); /* in the emulator the check is the whole run */
#endif
    while (!image_ok) {
    }
    g_version_sum = fw_checksum8((const uint8_t*)fw_version, sizeof fw_version - 1u);
    SYST_RVR = CORE_CLOCK_HZ / 1000u - 1u;
    SYST_CVR = 0;
    SYST_CSR = 7u; /* core clock, interrupt, enable */
    GPIO_DIR |= 1u << LED_PIN;
    for (;;) {
        GPIO_OUT ^= 1u << LED_PIN;
        delay_ms(fw_blink_periods[g_blink_index & 3u]);
    }
}
