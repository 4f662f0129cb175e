// A umockdev testbed with emulated hidraw nodes answered by pad models, for
// tests that run the Linux HID driver unmodified. The test process must run
// under umockdev's preload (umockdev-wrapper); running() tells.
#ifndef INKORA_TESTS_UMOCKDEV_PAD_HPP
#define INKORA_TESTS_UMOCKDEV_PAD_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inkora-pad-model.hpp"

namespace inkora::test {

// How the emulated node buffers input reports between the pad and a reader.
struct NodeOptions {
    // 0: every report the pad emits waits until it is read. N: like the
    // kernel's hidraw node, at most N unread reports are kept; further ones
    // are dropped silently (and counted, see HidrawTestbed::dropped). The
    // kernel keeps 64 per reader.
    size_t kept_reports = 0;
};

struct UsbIdentity {
    uint16_t vendor = 0x18FB;
    uint16_t product = 0x0100;
    const char* manufacturer = "Inkora"; // nullptr: no such attribute
    const char* product_name = "Simulated Pad";
};

class HidrawTestbed {
public:
    // True when the process runs under umockdev's preload.
    static bool running();

    HidrawTestbed();
    ~HidrawTestbed();
    HidrawTestbed(const HidrawTestbed&) = delete;
    HidrawTestbed& operator=(const HidrawTestbed&) = delete;

    // Plugs in a USB HID device with a hidraw node answered by model (which
    // must outlive the testbed); returns the node path ("/dev/hidrawN").
    std::string plug(sim::PadModel& model, const UsbIdentity& identity = {}, const NodeOptions& options = {});
    // A HID device that is not on USB, laid out as the kernel lays it out,
    // with its hidraw node; returns the node path. The model answers the
    // node (nothing opens such a node in these tests, though).
    enum class NonUsb {
        i2c,                  // an I2C-HID touchpad: platform/i2c parents, no USB device above it
        bluetooth,            // a Bluetooth keyboard on a UART-attached adapter: no USB device above it
        bluetooth_usb_adapter, // a Bluetooth mouse behind a USB adapter: the adapter is the USB device above it
        uhid,                 // a uhid device (BLE HID through BlueZ): under /devices/virtual
    };
    std::string plug_non_usb(sim::PadModel& model, NonUsb kind);
    // The node fails from now on as an unplugged node does (reads EIO,
    // ioctls ENODEV), and the remove events are sent.
    void unplug(const std::string& node);
    // From now on the node's reads fail (EIO) as a broken pad's do, with no
    // remove event: the pad stays listed.
    void break_reads(const std::string& node);
    // Plugs an unplugged node in again under the same path (as a pad that
    // comes back on the same port usually does): the add events are sent
    // and the node answers again.
    void replug(const std::string& node);
    // Reports the node dropped because its reader left more than
    // NodeOptions::kept_reports unread.
    uint64_t dropped(const std::string& node) const;

    struct Node; // one emulated node and its handler

private:
    std::string add(sim::PadModel& model, const std::string& description, const std::vector<std::string>& syspaths,
                    const std::string& node, const NodeOptions& options = {});
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace inkora::test

#endif
