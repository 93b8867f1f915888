/*
 * Posts batches of usage events from the framework's analytics thread and carries unsent ones over
 * to the next start in an XML file. The thread first restores the saved events into its queue,
 * then hands batches to logBatchedEvents, whose result decides whether a batch leaves the queue or
 * is tried again later. Stopping cancels the running request from another thread, which is why the
 * request and the exit flag share a lock. What is still queued then goes back to the file through
 * appendEvents.
 */
#include "core/korvane_GoogleAnalyticsDestination.h"
#include "core/korvane_PropertiesFiles.h"
#include "core/korvane_XmlReader.h"

namespace korvane
{
std::atomic<int> GoogleAnalyticsDestination::numLive { 0 };

namespace
{
const char* const rootTag = "events";
const char* const eventTag = "google_analytics_event";
const char* const parametersTag = "parameters";
const char* const userPropertiesTag = "user_properties";

void addAttributes (juce::XmlElement& element, const juce::StringPairArray& pairs)
{
    for (int i = 0; i < pairs.size(); ++i)
        element.setAttribute (pairs.getAllKeys()[i], pairs.getAllValues()[i]);
}

// A null element gives an empty set, so a saved event that lacks one of its two child elements can
// still be restored.
juce::StringPairArray readAttributes (const juce::XmlElement* element)
{
    juce::StringPairArray pairs;
    if (element != nullptr)
        for (int i = 0; i < element->getNumAttributes(); ++i)
            pairs.set (element->getAttributeName (i), element->getAttributeValue (i));
    return pairs;
}

// The first child of that name, compared without case.
const juce::XmlElement* findChild (const juce::XmlElement& element, const char* name)
{
    for (auto* child : element.getChildIterator())
        if (child->getTagName().equalsIgnoreCase (name))
            return child;
    return nullptr;
}

std::unique_ptr<juce::XmlElement> parseEvents (const juce::File& file)
{
    if (! file.existsAsFile())
        return {};
    auto xml = XmlReader::parse (file).xml;
    if (xml == nullptr || ! xml->hasTagName (rootTag))
        return {};
    return xml;
}
} // namespace

GoogleAnalyticsDestination::GoogleAnalyticsDestination (juce::URL url, juce::String propertyId, juce::File file)
    : juce::ThreadedAnalyticsDestination ("Google Analytics Thread"),
      endpoint (std::move (url)),
      propertyIdentifier (std::move (propertyId)),
      unsentEventsFile (std::move (file))
{
    ++numLive;
    unsentEventsFile.getParentDirectory().createDirectory();
    // Started last, because the new thread calls the overrides of this class at once and reads the
    // file member and the parent folder prepared above.
    startAnalyticsThread (initialPeriod);
}

// The thread has to be stopped here and not in the base class: stopping calls stopLoggingEvents
// and the save override, which need this object's members.
GoogleAnalyticsDestination::~GoogleAnalyticsDestination()
{
    --numLive;

    // Stops the thread, cancels a request in flight and saves what is queued.
    stopAnalyticsThread (2000);
}

juce::File GoogleAnalyticsDestination::defaultUnsentEventsFile()
{
    return getApplicationDataFolder().getChildFile ("analytics_events.xml");
}

juce::String GoogleAnalyticsDestination::escape (const juce::String& value)
{
    juce::String escaped;
    for (auto* p = value.toRawUTF8(); *p != 0; ++p)
    {
        // Unsigned, because a negative char would widen to eight hex digits. Each UTF-8 byte is
        // escaped by itself: a space gives %20, and an e with an acute accent, the bytes C3 A9,
        // gives %C3%A9.
        const auto c = (unsigned char) *p;
        if (juce::CharacterFunctions::isLetterOrDigit ((char) c) && c < 0x80)
            escaped += (char) c;
        else if (c == '_' || c == '-' || c == '.' || c == '~' || c == '(' || c == ')')
            escaped += (char) c;
        else
            escaped += "%" + juce::String::toHexString ((int) c).paddedLeft ('0', 2).toUpperCase();
    }
    return escaped;
}

// With property id "p", a startup event of user "u1" becomes
// v=1&aip=1&tid=p&t=event&ec=info&ea=appStarted&cid=u1. A batch with neither known event gives an
// empty body, which is posted all the same.
juce::String GoogleAnalyticsDestination::makeBatchBody (const juce::Array<AnalyticsEvent>& events) const
{
    const auto prefix = "v=1&aip=1&tid=" + propertyIdentifier;

    juce::StringArray lines;
    for (const auto& event : events)
    {
        juce::StringArray keys, values;
        const auto add = [&] (const char* key, const juce::String& value) {
            keys.add (key);
            values.add (value);
        };

        if (event.name == "startup")
        {
            add ("t", "event");
            add ("ec", "info");
            add ("ea", "appStarted");
        }
        else if (event.name == "shutdown")
        {
            add ("t", "event");
            add ("ec", "info");
            add ("ea", "appStopped");
        }
        else
        {
            // Other events leave the queue with their batch but send nothing.
            continue;
        }
        add ("cid", event.userID);

        juce::String line = prefix;
        for (int i = 0; i < keys.size(); ++i)
            line << "&" << keys[i] << "=" << escape (values[i]);
        lines.add (line);
    }
    return lines.joinIntoString ("\n");
}

bool GoogleAnalyticsDestination::logBatchedEvents (const juce::Array<AnalyticsEvent>& events)
{
    const auto body = makeBatchBody (events);

    juce::WebInputStream* request = nullptr;
    {
        // The lock covers the exit check and the creation of the request, so a stop either comes
        // first and prevents the request or finds it and cancels it. connect() runs outside the
        // lock, or stopLoggingEvents would wait for the network. The raw pointer stays valid
        // because only the next batch replaces the request.
        const juce::ScopedLock sl (requestLock);
        if (shouldExit)
            return false;

        currentRequest = std::make_unique<juce::WebInputStream> (endpoint.withPOSTData (body), true);
        currentRequest->withConnectionTimeout (connectionTimeout);
        request = currentRequest.get();
    }

    // A refused connection, a cancel at shutdown and any answer but 2xx leave
    // the batch queued for the next attempt.
    const auto delivered = request->connect (nullptr) && request->getStatusCode() / 100 == 2;

    // Each failure doubles the wait: 2000 ms after the first, 4000 after the second, until the
    // twelfth in a row would give 4096000 and is held at 3600000. One delivery brings it back to
    // 1000.
    const auto period = delivered ? initialPeriod : juce::jmin (maxPeriod, currentPeriod.load() * 2);
    currentPeriod = period;
    setBatchPeriod (period);
    if (delivered)
        ++deliveredBatches;
    return delivered;
}

void GoogleAnalyticsDestination::stopLoggingEvents()
{
    const juce::ScopedLock sl (requestLock);
    // Never reset, so batches offered after this are refused and stay queued for the save.
    shouldExit = true;
    if (currentRequest != nullptr)
        currentRequest->cancel();
}

void GoogleAnalyticsDestination::appendEvents (const juce::File& file, const std::deque<AnalyticsEvent>& events)
{
    auto xml = parseEvents (file);
    if (xml == nullptr)
        xml = std::make_unique<juce::XmlElement> (rootTag);

    // New events go behind the saved ones, which keeps the file oldest first; the trimming below
    // relies on that. With 195 saved and 10 new events, the first five are dropped.
    for (const auto& event : events)
    {
        auto* element = xml->createNewChildElement (eventTag);
        element->setAttribute ("name", event.name);
        element->setAttribute ("type", event.eventType);
        // Attributes hold signed integers, so a timestamp above 2147483647 is written as a
        // negative number; the cast in takeEvents turns it back, as with 4294967295, stored as -1.
        element->setAttribute ("timestamp", (int) event.timestamp);
        element->setAttribute ("user_id", event.userID);
        addAttributes (*element->createNewChildElement (parametersTag), event.parameters);
        addAttributes (*element->createNewChildElement (userPropertiesTag), event.userProperties);
    }

    // A machine that stays offline must not grow the file for ever: the oldest go.
    while (xml->getNumChildElements() > maxSavedEvents)
        xml->removeChildElement (xml->getFirstChildElement(), true);

    file.getParentDirectory().createDirectory();
    xml->writeTo (file);
}

void GoogleAnalyticsDestination::takeEvents (const juce::File& file, std::deque<AnalyticsEvent>& queue)
{
    const auto xml = parseEvents (file);
    if (xml == nullptr)
        return;

    for (auto* element : xml->getChildIterator())
    {
        if (queue.size() >= (size_t) maxSavedEvents)
            break;

        // Filled by position, so the order must match the fields of the framework's
        // AnalyticsEvent, with the user id between the two sets of pairs. Missing attributes
        // become empty strings or 0.
        queue.push_back ({ element->getStringAttribute ("name"),
                           element->getIntAttribute ("type"),
                           (juce::uint32) element->getIntAttribute ("timestamp"),
                           readAttributes (findChild (*element, parametersTag)),
                           element->getStringAttribute ("user_id"),
                           readAttributes (findChild (*element, userPropertiesTag)) });
    }

    // Removed once read, so the next start does not queue the same events again; those still
    // unsent at shutdown are written anew.
    file.deleteFile();
}
} // namespace korvane
