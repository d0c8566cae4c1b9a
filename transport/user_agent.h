#pragma once

// The parts of the "User-Agent" header that the library's requests carry:
// the application's identifier and version, the device and system part, the
// two joined, and the cleaning that makes any text safe as a product token.
//
//   QVTx_PLWFetcherStandardUserAgentString(nullptr)
//     // "com.example.App/2.1 Linux/12.0 hw/x86_64"
//
// On Linux the device model, the system version and the machine come from
// the platform's device settings (platform/device.h): the kernel's name, the
// emulated system version and the kernel's machine name by default.
//
// Threading: any thread. The system part is made once per process; the
// application identifier is cached per bundle identifier for the process.

#include <optional>
#include <string>

#include "platform/bundle.h"
#include "platform/ref.h"

// Spaces and commas become "_"; whitespace, line breaks and the delimiters
// ()<>@;:\"/[]?={} are removed. nullopt gives "".
std::string QVTx_PLWFetcherCleanedUserAgentString(const std::optional<std::string>& text);

// "<model>/<system version> hw/<machine>".
std::string QVTx_PLWFetcherSystemVersionString();

// "<application identifier> <system part>"; a null bundle is the main bundle.
std::string QVTx_PLWFetcherStandardUserAgentString(const platform::Ref<platform::Bundle>& bundle);

// "<identifier>[/<version>]": the bundle's "PLWUserAgentID", else its bundle
// identifier, else "proc_" and the process name; the version is the short
// version string, else the bundle version. Cached per bundle identifier.
std::string QVTx_PLWFetcherApplicationIdentifier(const platform::Ref<platform::Bundle>& bundle);
