<!-- #include file="_common.inc" -->
<%
' The HTML body alone, for a sandboxed frame of read.asp: no scripts, no
' forms, no plugins; remote pictures only when asked for.
RequireLogin
Dim folder, msg, csp
Set folder = CurrentUser.Folders.GetFolder(Request.QueryString("folder"))
If folder Is Nothing Then Response.End
Set msg = folder.Messages.GetMail(Request.QueryString("id"))
If msg Is Nothing Then Response.End
csp = "sandbox; default-src 'none'; style-src 'unsafe-inline'; font-src data:; img-src data:"
If Request.QueryString("images") = "1" Then csp = csp & " https: http:"
Response.AddHeader "Content-Security-Policy", csp
Response.AddHeader "X-Frame-Options", "SAMEORIGIN"
Response.ContentType = "text/html; charset=utf-8"
Response.Write "<!doctype html><meta charset=""utf-8""><base target=""_blank"">"
Response.Write msg.HTMLText
%>
