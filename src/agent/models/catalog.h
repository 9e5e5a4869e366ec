#pragma once
// Operations on the catalog records of agent/model_catalog.h: wrapping a
// discovery's model list, qualifying a bare model name with its provider,
// and the built-in catalogs of claude and copilot.
//
// Everything here is a pure function of its arguments: safe for concurrent
// use, no shared state.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/model_catalog.h"
#include "base/error.h"

namespace kelm::agent {

// A discovery that yields only a model list, as a Catalog with only Models
// set (present even when empty). An error passes through unchanged.
kelm::Result<Catalog> discovered(kelm::Result<std::vector<Model>> models);

// Turns a bare model name into the catalog's provider-qualified id
// ("sonnet" -> "anthropic/sonnet"). Gives the trimmed id and true only when
// it was rewritten: exactly one distinct model id equals
// "<provider>/<trimmed id>" (models without a provider never match) and no
// model already carries the trimmed id itself. Every doubtful case (empty
// id, catalog not Verified, two providers offering the name) keeps the
// trimmed id and gives false. Never fails.
std::pair<std::string, bool> QualifyModelID(std::string_view id, const Catalog& catalog);

// The built-in claude catalog: 11 models of provider "anthropic",
// "claude-sonnet-4-6" the default, no thinking data, no tiers. A fresh copy
// on every call, so a caller may annotate it.
std::vector<Model> claudeStaticModels();
// The built-in copilot catalog: 12 models (openai and anthropic), no
// default, no thinking data, no tiers. A fresh copy on every call.
std::vector<Model> copilotStaticModels();

}  // namespace kelm::agent
