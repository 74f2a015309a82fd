/*
 * Builds the ordered message objects that pages receive; a reply is its four standard fields plus
 * the caller's extras, passed through the same builder.
 */
#include "voice/PageObject.h"

namespace rack::voice
{
juce::var object (const Fields& fields)
{
    // The returned var takes over this reference-counted object. A repeated name replaces the
    // earlier value.
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : fields)
        o->setProperty (name, value);
    return juce::var (o);
}

juce::var replyObject (const juce::var& req, bool ok, const juce::String& error, const Fields& extra)
{
    Fields fields { { "type", "reply" }, { "req", req }, { "ok", ok }, { "error", error } };
    fields.insert (fields.end(), extra.begin(), extra.end());
    return object (fields);
}
} // namespace rack::voice
