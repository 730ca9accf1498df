#pragma once
// Hardening of posted form fields: bounds on count, names and sizes, the three control fields
// split off, values made valid UTF-8 without NUL characters.

#include <map>
#include <string>

#include "orm/error.h"

namespace pipeline {

inline const orm::Error ErrInputRejected{"eingabe abgelehnt"};

inline constexpr size_t kMaxFields = 30;
inline constexpr size_t kMaxFieldNameBytes = 64;
inline constexpr size_t kMaxFieldValueBytes = 5000;
inline constexpr size_t kMaxContentBytes = 20000;
inline constexpr size_t kMaxFormIDBytes = 100;
// The longest address a mail path can carry.
inline constexpr size_t kMaxReplyAddressBytes = 254;

// The control fields of a form post.
inline constexpr std::string_view kFormIDField = "_gw_form";
inline constexpr std::string_view kReplyField = "_gw_reply";
inline constexpr std::string_view kHoneypotField = "_gw_hp";

struct HardenedFields {
  std::map<std::string, std::string> Fields;  // content fields only
  std::string ReplyTo;                        // bare address, or empty
  std::string FormID;                         // or empty
};

// Every refusal reads "eingabe abgelehnt: <detail>" and is ErrInputRejected by identity.
orm::Result<HardenedFields> HardenFields(const std::map<std::string, std::string>& fields);

}  // namespace pipeline
