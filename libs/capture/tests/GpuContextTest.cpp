#include <gtest/gtest.h>

#include <qn/capture/CpuContext.h>
#include <qn/capture/GpuContext.h>
#include <qn/web/Log.h>

#include "linux/CpuContext.h"

namespace qn::capture {
namespace {

TEST(GpuContext, CpuContextIsAlwaysAvailableAndNamesTheProcessor) {
    std::string error = "untouched";
    auto context = createGpuContext(&error);
    ASSERT_TRUE(context);
    EXPECT_EQ(error, "untouched");
    const std::string description = context->description();
    EXPECT_FALSE(description.empty());
    const std::string name = processorName();
    if (!name.empty()) {
        EXPECT_NE(description.find(name), std::string::npos) << description;
    }

    bool logged = false;
    for (const auto& entry : recentLogEntries(50)) {
        if (entry.message == "GPU: " + description) logged = true;
    }
    EXPECT_TRUE(logged);
}

// No device to lend: decoders fall back to software.
TEST(GpuContext, DecodeDeviceIsEmpty) {
    auto context = createCpuContext(2);
    ASSERT_TRUE(context);
    const auto device = context->decodeDevice();
    EXPECT_EQ(device.device, nullptr);
    EXPECT_FALSE(device.lock);
    EXPECT_FALSE(device.unlock);
}

TEST(GpuContext, KernelThreadCountIsAtLeastOne) {
    auto context = std::dynamic_pointer_cast<CpuContext>(createCpuContext(0));
    ASSERT_TRUE(context);
    EXPECT_EQ(context->pool().threads(), 1u);
}

} // namespace
} // namespace qn::capture
