// Keeps the support library non-empty before any fixture exists.
namespace cv::test { void support_library_anchor() {} }
