// An in-memory SettingsObject for the apply tests: values and defaults in maps, no file.
#pragma once

#include <map>
#include <string>

#include "diag/settings_read.h"
#include "modules/settings_object.h"

// An in-memory settings store in which a value set for a key shadows a default declared for the
// same key; open and save touch no file, and save only counts its calls in saves.
class FakeSettings final : public SettingsObject {
  public:
    bool open(const char* fileName, const char*) override {
        m_FileName = fileName;
        return true;
    }
    bool save() override {
        ++saves;
        return true;
    }
    // Any stored text other than "0" reads as true, so a value set with setString("x", "yes")
    // reads true; a key found in neither map gives the fallback.
    bool getBool(const char* key, bool fallback) override {
        return lookup(key) ? *lookup(key) != "0" : fallback;
    }
    // std::stoi throws on text that does not start with a number, so getInt on such a value ends
    // the test with an exception instead of returning the fallback.
    int getInt(const char* key, int fallback) override {
        return lookup(key) ? std::stoi(*lookup(key)) : fallback;
    }
    // The pointer aims into the map's own string, so it stays usable until that key is written
    // again.
    const char* getString(const char* key, const char* fallback) override {
        return lookup(key) ? lookup(key)->c_str() : fallback;
    }
    void setBool(const char* key, bool value) override { m_Values[key] = value ? "1" : "0"; }
    void setString(const char* key, const char* value) override { m_Values[key] = value; }
    void setInt(const char* key, int value) override { m_Values[key] = std::to_string(value); }
    void defaultBool(const char* key, bool value) override { m_Defaults[key] = value ? "1" : "0"; }
    void defaultInt(const char* key, int value) override {
        m_Defaults[key] = std::to_string(value);
    }
    void defaultString(const char* key, const char* value) override { m_Defaults[key] = value; }
    const char* fileName() override { return m_FileName.c_str(); }
    const char* lastError() override { return ""; }

    // The declared defaults of the main settings file (the filter keys among them).
    void declareFilterDefaults() { settings::DeclareSettings(*this, settings::File::kMain); }

    // Counts calls to save; the apply tests expect 0, since applying changes settings only in
    // memory.
    int saves = 0;

  private:
    // Set values are searched first, then defaults, so setInt after defaultInt wins for that key;
    // nullptr when neither map holds it.
    const std::string* lookup(const std::string& key) const {
        if (auto it = m_Values.find(key); it != m_Values.end()) return &it->second;
        if (auto it = m_Defaults.find(key); it != m_Defaults.end()) return &it->second;
        return nullptr;
    }

    std::string m_FileName;
    std::map<std::string, std::string> m_Values;
    std::map<std::string, std::string> m_Defaults;
};
