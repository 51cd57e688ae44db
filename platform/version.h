// Product name and version as the program shows them and writes them into its files.
#pragma once

inline constexpr const char* kProductName = "Wendrake";
inline constexpr const char* kProductVersion = "1.0";
inline constexpr int kProductMajor = 1;
inline constexpr int kProductMinor = 0;
