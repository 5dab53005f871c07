// Saving what the page built where the user chooses: an export handed over as Base64, or the
// calling page printed into a PDF. Both ask for the place with the save dialog first and answer the
// saved path, null when the dialog was cancelled, or one error text.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/file_dialog.hpp"
#include "shell/router.hpp"

namespace quorvane::exports {

inline constexpr const char* kSaveFailed = "Không lưu được file: ";
inline constexpr const char* kPdfFailed = "Không tạo được file PDF";

// The suggested name with " * / : < > ? \ | and every control character turned into one space.
std::string clean_save_name(std::string_view name);
// The dialog's settings for a cleaned name: trimmed proposal, one filter for its extension (label
// in capitals) when it has one, the Downloads folder as the start when the system names one.
shell::SaveDialogOptions save_dialog_options(const std::string& cleaned);

// Blocks until the user has chosen (never call it on the main thread).
Result<std::optional<std::filesystem::path>> pick_save_path(shell::App& app, const std::string& name);

// Strict standard Base64 (canonical padding, no white space, zero trailing bits), with the texts
// "Invalid symbol B, offset N.", "Invalid input length: N", "Invalid last symbol B, offset N."
// and "Invalid padding".
Result<std::string> decode_base64(std::string_view text);

// A PDF is taken as complete once it is longer than 16 bytes and "%%EOF" lies within its last 64.
bool pdf_complete(std::string_view bytes);

// A path as the page receives it: its bytes read as UTF-8, invalid sequences replaced.
std::string path_text(const std::filesystem::path& path);

// Writes the bytes to the chosen file through a temporary file renamed into place.
Result<json> save_export(shell::App& app, const std::string& file_name, const std::string& data);

struct PdfWait {
  std::chrono::milliseconds poll{150};
  std::chrono::milliseconds deadline{30000};
};

// Prints the page to a fresh temporary file beside the chosen one and renames it into place once
// complete; the old file stays as it was when no complete PDF arrives.
Result<json> save_pdf(shell::App& app, std::shared_ptr<shell::Page> page, const std::string& file_name,
                      PdfWait wait = {});

// The waiting half of save_pdf, for a job already started that writes `temp`: polls until the
// file is complete, the job has ended without completing it, or the deadline passes.
Result<void> await_pdf(const std::filesystem::path& temp, const std::function<bool()>& job_ended, PdfWait wait);

std::vector<shell::Command> commands();

}  // namespace quorvane::exports
