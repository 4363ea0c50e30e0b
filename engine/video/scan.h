// Coefficient scan orders: scan position -> raster index.
#pragma once

// 0: zigzag scan (ISO/IEC 11172-2 Figure D.30 / ISO/IEC 13818-2 Figure 7-2);
// 1: alternate scan (ISO/IEC 13818-2 Figure 7-3). Null for other numbers.
const int* getScanTable(int n);
