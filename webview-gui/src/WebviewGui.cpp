#include "webview_gui/WebviewGui.h"

#include "webview_gui/FolderFiles.h"

// The portable forms of the window; the platform's own part is in WebviewGui_linux.cpp.

namespace webview_gui {

std::unique_ptr<WebviewGui> WebviewGui::create(Platform platform, const std::string& page, const std::string& folder) {
    if (folder.empty())
        return create(platform, page);
    // The page's files are served from the folder through the window's own scheme, so that the page
    // reads nothing outside it.
    const auto firstOther = page.find_first_not_of('/');
    const std::string pagePath = "/" + (firstOther == std::string::npos ? std::string() : page.substr(firstOther));
    return create(platform, pagePath, [folder](const char* path, Resource& resource) {
        return helpers::readFileInFolder(folder, helpers::folderPathOfRequest(path), resource.bytes)
               == helpers::FolderReadResult::ok;
    });
}

} // namespace webview_gui
