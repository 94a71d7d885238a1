// The about box: version, help and support addresses.
#pragma once

#include <QDialog>

namespace konvero::app {

inline constexpr const char* kVersionText = "Version 1.2";
inline constexpr const char* kHelpAddress = "https://konvero.example.org/help";
inline constexpr const char* kSupportAddress = "https://konvero.example.org/support";
inline constexpr const char* kWebSiteAddress = "https://konvero.example.org";

class AboutDialog final : public QDialog {
 public:
  explicit AboutDialog(QWidget* parent = nullptr);
};

}  // namespace konvero::app
